#pragma once

#include <QObject>
#include <QString>

#include <memory>

namespace ombrisca::platform {

// The files created in and deleted from one folder, as the system reports
// them; not its subfolders, not changes to a file's content, not renames.
// A watch ends once: with failed() when the system cannot go on reporting
// (events were lost, the watch could not be read), with ended() when the
// folder itself went away (removed, moved, its filesystem unmounted). It
// reports nothing after either. Main thread only.
class DirWatch : public QObject
{
    Q_OBJECT
public:
    ~DirWatch() override;

    // Starts watching `folder`. None when it cannot be watched (no such
    // folder, no permission, the system's watch limit reached); `error` then
    // says why.
    static std::unique_ptr<DirWatch> open(const QString &folder, QString *error);

    const QString &folder() const { return m_folder; }

Q_SIGNALS:
    // An entry appeared in (`created`) or left (`!created`) the folder;
    // `path` is its absolute path, `isDir` whether it is a folder.
    void changed(const QString &path, bool created, bool isDir);
    void failed(const QString &error);
    void ended();

private:
    struct Impl;
    DirWatch(QString folder, std::unique_ptr<Impl> impl);
    void readEvents();
    void finish();

    QString m_folder;
    std::unique_ptr<Impl> m_impl;
};

} // namespace ombrisca::platform
