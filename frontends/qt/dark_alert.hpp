#pragma once
// A modal alert in the window's own look: the dark canvas, the icon it is given (the installer's
// by default; with a danger badge when critical), the message and informative text, and the
// window's buttons, each added with its role: the default one answers Return, the cancel one
// (or the only button) Escape. Closing the alert any other way counts as that cancel button.

#include <QDialog>
#include <filesystem>
#include <vector>

#include "installer_icon.hpp"
#include "views.hpp"

namespace talvermin::qt {

// What an alert's button does: the default action (Return; the accent button, on the right),
// cancel (Escape and closing the alert), or another choice.
enum class AlertRole { defaultAction, cancel, other };

class DarkAlert : public QDialog {
public:
    enum class Style { informational, critical };

    DarkAlert(QWidget* parent, Style style, const QString& message, const QString& informativeText,
              WindowLook look = WindowLook::stable, QIcon icon = installerIcon());

    // Lines shown below the informative text (and read by screen readers after it).
    void setDetails(const QStringList& lines);

    // Adds a button in `role`. With none added, the alert gets one "OK", its default.
    RororizoButton* addButton(const QString& title, AlertRole role);
    // The button that ended the alert, or none while it is open.
    RororizoButton* clickedButton() const { return clicked_; }
    RororizoButton* defaultButton() const { return default_; }
    RororizoButton* cancelButton() const;
    const std::vector<RororizoButton*>& buttons() const { return buttons_; }

    // Saves a picture of the alert into `file` once it is shown (the documentation's screenshots).
    void setSnapshotFile(std::filesystem::path file) { snapshotFile_ = std::move(file); }

    void setVisible(bool visible) override;
    void reject() override;

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    void layOut();
    void finish(RororizoButton* button);

    class Body;
    Body* body_;
    const WindowLook look_;
    std::vector<RororizoButton*> buttons_;
    RororizoButton* default_ = nullptr;
    RororizoButton* cancel_ = nullptr;
    RororizoButton* clicked_ = nullptr;
    std::filesystem::path snapshotFile_;
};

} // namespace talvermin::qt
