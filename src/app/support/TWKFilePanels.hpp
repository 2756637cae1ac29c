#pragma once

// The modal save and open panels, with a seam for tests.
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <deque>
#include <filesystem>
#include <optional>
#include <vector>

class QWidget;

class TWKFilePanels {
public:
    // The chosen file, or none on Cancel. The suffix (without a dot) is appended when the chosen name
    // lacks it. Main thread.
    static std::optional<std::filesystem::path> save(QWidget* parent, QString proposedName, QString suffix,
                                                     bool canCreateFolders);
    // The chosen file, or none on Cancel. Filters are QFileDialog name filters ("Text (*.txt)").
    static std::optional<std::filesystem::path> open(QWidget* parent, QString message, QStringList filters);

    struct SaveRequest {
        QString proposedName;
        QString suffix;
        bool canCreateFolders = false;
    };
    struct OpenRequest {
        QString message;
        QStringList filters;
    };

    // Tests: while it lives no dialog opens; each panel takes the next queued answer (Cancel when none
    // is left) and is recorded. Scopes nest; the innermost answers. Main thread.
    class ScopedScript {
    public:
        ScopedScript();
        explicit ScopedScript(std::vector<std::optional<std::filesystem::path>> answers);
        ~ScopedScript();
        ScopedScript(const ScopedScript&) = delete;
        ScopedScript& operator=(const ScopedScript&) = delete;

        // Queues one more answer; none stands for Cancel.
        void answer(std::optional<std::filesystem::path> path);
        const std::vector<SaveRequest>& saveRequests() const { return saves_; }
        const std::vector<OpenRequest>& openRequests() const { return opens_; }
        // Panels shown, of either kind.
        size_t count() const { return saves_.size() + opens_.size(); }

    private:
        friend class TWKFilePanels;
        std::optional<std::filesystem::path> next();

        std::deque<std::optional<std::filesystem::path>> answers_;
        std::vector<SaveRequest> saves_;
        std::vector<OpenRequest> opens_;
        ScopedScript* previous_;
    };
};
