#pragma once
// Walking a tree in the byte order of its items' paths relative to the top ("keys"), a folder
// before its contents, never through a symbolic link below the top. A folder's contents follow
// its name and "/", so "a.b" comes before everything in "a/".
//
// One thread: the visitor is called on the caller's, one item after another. The folders being
// walked are kept on a list, not on the call stack, and only some of them are held open (the
// top ones, and one in every so many further down, from which the others are opened again by
// their names when the walk comes back to them): neither the stack nor the process's
// descriptors run out however deep the tree. Every item is handed over with its own folder's
// descriptor, and a folder is opened by its name in its parent: something swapped for a link
// after its folder was listed is reported, never followed.
// The walk cannot be cancelled: a visitor that must stop throws, and the walk lets go of all it
// holds on the way out.

#include <filesystem>
#include <string>
#include <sys/stat.h>

namespace talvermin::helpers {

// An item the walk found; valid during the call that hands it over.
struct WalkedItem {
    const std::string& key;  // "/" between names
    mode_t type;             // its S_IFMT bits: S_IFDIR, S_IFREG, S_IFLNK...
    const struct stat* info; // the item itself, a link not followed; null when not inspected
    int folder;              // the open folder that holds it
    const char* name;        // its name in that folder
};

// What the walk could not do.
struct WalkFailure {
    enum class Step {
        openFolder, // a folder could not be opened or listed
        readFolder, // its listing broke off
        inspect,    // an item could not be looked at
        changed,    // an item is not what its folder listed (or a folder not the one walked before)
    } step;
    const std::filesystem::path& path; // the item, from the top as the caller named it
    const std::string& key;            // empty for the top
    int error;                         // errno; for `changed`, ELOOP where a link now lies
};

class KeyOrderVisitor {
public:
    virtual ~KeyOrderVisitor() = default;
    virtual void visit(const WalkedItem& item) = 0;
    // Around a folder's contents, after the folder's own visit. Leaving comes whether or not its
    // contents could be walked.
    virtual void enter(const std::string& /*key*/) {}
    virtual void leave(const std::string& /*key*/) {}
    // The walk goes on without that item (or the rest of that folder) when this returns; a
    // visitor that cannot go on throws.
    virtual void failed(const WalkFailure& failure) = 0;
};

struct WalkOptions {
    // A key prefix ending in "/": whatever lies at or below it is passed over. Empty: nothing is.
    std::string excluded;
    // Every item must also be reachable by its whole path (whoever reads it later goes by that
    // path): an item that is not, because its folder may be listed but not searched or its path
    // is too long for the system, fails (`inspect`) when its folder is listed, in the listing's
    // own order, and is left out.
    bool reachableByPath = false;
    // Each item is looked at (`info`), and one that is not of the kind its folder listed fails
    // (`changed`). Without, its type is the one the listing gives, and a folder that is no
    // longer one fails (`changed`) only when it is opened.
    bool inspectEachItem = true;
};

// Walks everything below the open folder `top` (the caller's; whether a link to it was
// followed is the caller's choice); `topPath` names it in failures.
void walkInKeyOrder(int top, const std::filesystem::path& topPath, KeyOrderVisitor& visitor,
                    const WalkOptions& options = {});

} // namespace talvermin::helpers
