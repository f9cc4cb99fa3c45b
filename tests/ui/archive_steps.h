#pragma once

#include <QAction>
#include <QApplication>
#include <QFileDialog>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include "ui/archive_dialogs.h"
#include "ui/main_window.h"
#include "ui/top_bar.h"
#include "ui/window_fixture.h"

// The steps of the archive actions as a user takes them in the window.
namespace ombrisca::test::archive_steps {

inline void click(QWidget *parent, const char *name)
{
    QPushButton *target = parent ? parent->findChild<QPushButton *>(QString::fromLatin1(name)) : nullptr;
    ASSERT_TRUE(target) << name;
    QTest::mouseClick(target, Qt::LeftButton);
}

// Tools → the entry of that key, then the choice of its dialog ("export" or
// "import").
inline void chooseTool(ui::MainWindow &window, const char *key, const char *choice)
{
    QMenu *menu = window.topBar()->toolsMenu();
    Q_EMIT menu->aboutToShow();
    auto *action = menu->findChild<QAction *>(QString::fromLatin1(key));
    ASSERT_TRUE(action) << key;
    action->trigger();
    auto *box = waitForTopLevel<QMessageBox>(QString::fromLatin1(key) == u"db" ? QStringLiteral("databaseChoice")
                                                                               : QStringLiteral("tagsChoice"));
    ASSERT_TRUE(box);
    click(box, choice);
}

// Types the password into the open password dialog and confirms it; the
// dialog is handed to `look` first (for a picture).
inline void typePassword(const QString &password, const std::function<void(QDialog *)> &look = {})
{
    auto *dialog = waitForTopLevel<ui::BackupPasswordDialog>(QStringLiteral("backupPassword"));
    ASSERT_TRUE(dialog);
    QTest::keyClicks(dialog->field(), password);
    if (look)
        look(dialog);
    QTest::mouseClick(dialog->confirmButton(), Qt::LeftButton);
}

// Confirms the replacement and picks the archive.
inline void confirmAndPick(const QString &archive)
{
    auto *confirm = waitForTopLevel<QMessageBox>(QStringLiteral("replaceCatalogue"));
    ASSERT_TRUE(confirm);
    EXPECT_EQ(confirm->windowTitle(), QStringLiteral("⚠️  Ripristina database"));
    click(confirm, "replaceAll");
    auto *picker = waitForTopLevel<QFileDialog>(QStringLiteral("archivePicker"));
    ASSERT_TRUE(picker);
    EXPECT_EQ(picker->nameFilters(), QStringList{QStringLiteral("ZIP backup (*.zip)")});
    auto *name = picker->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"));
    ASSERT_TRUE(name);
    name->setText(archive);
    QTest::keyClick(name, Qt::Key_Return);
}

// The text of the message of that name, after its OK.
inline QString acknowledge(const QString &name)
{
    auto *box = waitForTopLevel<QMessageBox>(name, 30'000);
    if (!box)
        return QStringLiteral("no message %1").arg(name);
    const QString text = box->text();
    QTest::mouseClick(box->button(QMessageBox::Ok), Qt::LeftButton);
    return text;
}

} // namespace ombrisca::test::archive_steps
