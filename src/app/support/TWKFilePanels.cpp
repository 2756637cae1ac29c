/*
 * Each panel call first looks for an active script: with one, the request is recorded and the next
 * queued answer is used; without one, a modal QFileDialog runs. Scripts form a stack linked
 * through previous_, with the innermost in gScript. Save results of both routes go through
 * withSuffix(), so a scripted answer gets its suffix just as a chosen file does.
 */
#include "app/support/TWKFilePanels.hpp"

#include <QtWidgets/QFileDialog>

#include "ui/Text.hpp"

namespace {

// The innermost live script; null means that real dialogs open.
TWKFilePanels::ScopedScript* gScript = nullptr;

// += adds text to the path and replaces nothing: with suffix "txt", "report" becomes "report.txt"
// and "report.md" becomes "report.md.txt".
std::filesystem::path withSuffix(std::filesystem::path path, const QString& suffix) {
    if (suffix.isEmpty()) return path;
    const std::string wanted = "." + suffix.toStdString();
    if (path.extension().string() != wanted) path += wanted;
    return path;
}

}  // namespace

TWKFilePanels::ScopedScript::ScopedScript() : previous_(gScript) { gScript = this; }

TWKFilePanels::ScopedScript::ScopedScript(std::vector<std::optional<std::filesystem::path>> answers) : ScopedScript() {
    for (auto& answer : answers) answers_.push_back(std::move(answer));
}

// Hands back to the enclosing script, which is right only if scopes end in the reverse order of
// their creation.
TWKFilePanels::ScopedScript::~ScopedScript() { gScript = previous_; }

void TWKFilePanels::ScopedScript::answer(std::optional<std::filesystem::path> path) {
    answers_.push_back(std::move(path));
}

std::optional<std::filesystem::path> TWKFilePanels::ScopedScript::next() {
    // A used-up queue gives the same result as a queued Cancel.
    if (answers_.empty()) return std::nullopt;
    std::optional<std::filesystem::path> answer = std::move(answers_.front());
    answers_.pop_front();
    return answer;
}

std::optional<std::filesystem::path> TWKFilePanels::save(QWidget* parent, QString proposedName, QString suffix,
                                                         bool canCreateFolders) {
    std::optional<std::filesystem::path> chosen;
    if (gScript != nullptr) {
        gScript->saves_.push_back(SaveRequest{proposedName, suffix, canCreateFolders});
        chosen = gScript->next();
    } else {
        QFileDialog dialog(parent);
        dialog.setAcceptMode(QFileDialog::AcceptSave);
        dialog.setFileMode(QFileDialog::AnyFile);
        if (!suffix.isEmpty()) {
            dialog.setDefaultSuffix(suffix);
            dialog.setNameFilter(QStringLiteral("*.") + suffix);
        }
        dialog.setOption(QFileDialog::ReadOnly, !canCreateFolders);
        dialog.selectFile(proposedName);
        if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
        chosen = std::filesystem::path(dialog.selectedFiles().constFirst().toStdString());
    }
    // Cancel from either route ends here, before the suffix step needs a path.
    if (!chosen) return std::nullopt;
    return withSuffix(std::move(*chosen), suffix);
}

std::optional<std::filesystem::path> TWKFilePanels::open(QWidget* parent, QString message, QStringList filters) {
    if (gScript != nullptr) {
        gScript->opens_.push_back(OpenRequest{message, filters});
        return gScript->next();
    }
    QFileDialog dialog(parent);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setWindowTitle(message);
    if (!filters.isEmpty()) dialog.setNameFilters(filters);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
    return std::filesystem::path(dialog.selectedFiles().constFirst().toStdString());
}
