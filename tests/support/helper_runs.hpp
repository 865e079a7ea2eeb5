#pragma once
// The helper programs run as the installer runs them, and the deep trees their walks are tried on.

#include <cstddef>
#include <filesystem>
#include <string>

namespace talvermin::test {

// Unpacks `zip` with ditto as the installer does: "" when that worked, else the message of the
// failure (which must be ditto's own).
std::string dittoFailure(const std::filesystem::path& zip, const std::filesystem::path& destination);

// A chain of `levels` folders named with `nameLength` letters below `top`, each holding a file
// (unless `filesToo` is false), every item tagged with the attribute. Made through open folders, so it may go deeper than one
// path can reach. Returns false where user attributes cannot be set.
bool makeTaggedChain(const std::filesystem::path& top, int levels, std::size_t nameLength, const char* attribute,
                     bool filesToo = true);

// How many items of such a chain still carry the attribute.
int taggedInChain(const std::filesystem::path& top, int levels, std::size_t nameLength, const char* attribute,
                  bool filesToo = true);

// Removes such a chain, however deep, as far as it was made.
void removeChain(const std::filesystem::path& top, std::size_t nameLength);

} // namespace talvermin::test
