/*
 * Lets the user list, edit, remove and add volumes through two nested dialogs driven by
 * coroutines. showVolumeManager opens a VolumeManagerDialog and starts its load, which reads the
 * entries and has showEntries build one clickable row per volume. A click runs editVolume, which
 * awaits a VolumeEditDialog, saves or deletes through the safety functions and then loads again,
 * so the rows reflect what was read back and not what was typed. m_editing lets one edit run at a
 * time and holds back the add button meanwhile. A dialog can be destroyed during an await, so a
 * QPointer is checked before members are touched again.
 */
#include "ui/volume_manager_dialog.h"

#include <QApplication>
#include <QCheckBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmap>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "core/base/format.h"
#include "core/base/i18n.h"
#include "core/base/log_service.h"
#include "core/catalogue/codes.h"
#include "core/lifecycle/ombrisca.h"
#include "core/volumes/folder_indexer.h"
#include "core/volumes/stale_volumes.h"
#include "ui/dialog_await.h"
#include "ui/icons.h"
#include "ui/spinner.h"
#include "ui/window_prompts.h"

namespace ombrisca::ui {

namespace {

// The tints volumeIconColour picks from, beside plain white. kGrey and kOrange are the same shades
// as the ignored and backup chips in EntryRow, so change them together.
const QColor kGrey(0x8a, 0x8f, 0x9c);
const QColor kOrange(0xff, 0xa7, 0x26);
const QColor kBlue(0x42, 0xa5, 0xf5);

// Shared by the delete button of the edit dialog and that of the confirmation. It is read with
// fromLatin1, so keep it to Latin-1 characters.
const char *kRedButton = "QPushButton { background: #c62828; color: #ffffff; border: 1px solid #e04848; "
                         "border-radius: 3px; padding: 4px 14px; }"
                         "QPushButton:hover { background: #d93a3a; }"
                         "QPushButton:pressed { background: #a81f1f; }";

// The type wins over the backup flag: a backup volume of type Other still gets "usb", and within
// the icon it is the orange tint from volumeIconColour that marks it as a backup.
QString iconName(const catalogue::Volume &volume)
{
    if (volume.type == codes::VolumeType::Mobile)
        return QStringLiteral("phone");
    if (volume.type == codes::VolumeType::Other)
        return QStringLiteral("usb");
    return volume.isBackup ? QStringLiteral("backup") : QStringLiteral("storage");
}

// One colour fills both %1 places of the style, so text and outline match.
QLabel *chip(const QString &text, const QString &colour, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    label->setObjectName(QStringLiteral("chip"));
    label->setStyleSheet(QStringLiteral("QLabel { color: %1; border: 1px solid %1; border-radius: 8px; "
                                        "padding: 0px 7px; font-size: 11px; }")
                             .arg(colour));
    // Measured after the style sheet is set, so the hint includes its border and padding. With the
    // height fixed, the row can't stretch the rounded outline.
    label->setFixedHeight(label->sizeHint().height());
    return label;
}

// The text format stays on Qt's automatic detection, so a caller passing text taken from a volume
// sets plain text itself, as the edit dialog does for its "where" line.
QLabel *hint(const QString &text, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    label->setStyleSheet(QStringLiteral("color: #9aa0b4; font-size: 11px;"));
    label->setWordWrap(true);
    return label;
}

// One volume of the list: the whole row is what the user clicks.
class EntryRow : public QFrame
{
public:
    EntryRow(const safety::VolumeEntry &entry, std::function<void()> onClick, QWidget *parent)
        : QFrame(parent), m_onClick(std::move(onClick))
    {
        const catalogue::Volume &v = entry.volume;
        setObjectName(QStringLiteral("volume_%1").arg(v.id));
        setCursor(Qt::PointingHandCursor);
        // QLabel derives from QFrame, so a bare QFrame selector would also match the title and the
        // chips. The object name limits the hover tint to the row itself: volume 7 gives
        // QFrame#volume_7:hover.
        setStyleSheet(QStringLiteral("QFrame#%1:hover { background: rgba(255,255,255,0.05); }").arg(objectName()));
        auto *row = new QHBoxLayout(this);
        row->setContentsMargins(10, 8, 10, 8);
        row->setSpacing(12);
        auto *icon = new QLabel(this);
        icon->setObjectName(QStringLiteral("icon"));
        icon->setPixmap(volumeIcon(v).pixmap(28, 28));
        row->addWidget(icon, 0, Qt::AlignTop);

        auto *texts = new QVBoxLayout();
        texts->setSpacing(2);
        auto *title = new QLabel(v.label, this);
        title->setObjectName(QStringLiteral("label"));
        // Plain text shows the label exactly as stored; with automatic detection, one that looks
        // like HTML would be rendered as rich text.
        title->setTextFormat(Qt::PlainText);
        QFont font = title->font();
        font.setBold(true);
        font.setStrikeOut(v.ignored);
        title->setFont(font);
        if (v.ignored)
            title->setStyleSheet(QStringLiteral("color: #8a8f9c;"));
        texts->addWidget(title);
        auto *subtitle = new QLabel(entry.subtitle(), this);
        subtitle->setObjectName(QStringLiteral("subtitle"));
        subtitle->setTextFormat(Qt::PlainText);
        subtitle->setWordWrap(true);
        subtitle->setStyleSheet(entry.hasWastedDuplicates() ? QStringLiteral("color: #ffa726; font-size: 11px;")
                                                            : QStringLiteral("color: #9aa0b4; font-size: 11px;"));
        // Caps the wrapped subtitle at two lines plus 4 pixels: a line spacing of 14 gives 2 * 14
        // + 4 = 32. Longer text is cut off and doesn't make the row taller.
        subtitle->setMaximumHeight(2 * subtitle->fontMetrics().lineSpacing() + 4);
        texts->addWidget(subtitle);
        row->addLayout(texts, 1);

        if (v.ignored)
            row->addWidget(chip(QStringLiteral("ignorato"), QStringLiteral("#8a8f9c"), this), 0, Qt::AlignVCenter);
        if (v.isBackup)
            row->addWidget(chip(QStringLiteral("backup"), QStringLiteral("#ffa726"), this), 0, Qt::AlignVCenter);
        // The pencil is a plain label with no handler of its own; a click on it passes up to the
        // row like a click anywhere else.
        auto *edit = new QLabel(QStringLiteral("✎"), this);
        edit->setStyleSheet(QStringLiteral("color: #9aa0b4; font-size: 15px;"));
        row->addWidget(edit);
    }

protected:
    // Acts on release, and only when the left button goes up inside the row, so dragging out
    // before letting go cancels the click. The base call after the handler needs the row alive:
    // editVolume rebuilds the rows only once its dialog has been answered.
    void mouseReleaseEvent(QMouseEvent *event) override
    {
        if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
            m_onClick();
        QFrame::mouseReleaseEvent(event);
    }

private:
    std::function<void()> m_onClick;
};

QFrame *separator(QWidget *parent)
{
    auto *line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setStyleSheet(QStringLiteral("color: #2e3442;"));
    return line;
}

} // namespace

// The order of the tests is the precedence: an ignored backup disk is grey, not orange, and a
// backup of type Other is orange, not blue.
QColor volumeIconColour(const catalogue::Volume &volume)
{
    if (volume.ignored)
        return kGrey;
    if (volume.isBackup)
        return kOrange;
    if (volume.type == codes::VolumeType::Other)
        return kBlue;
    return Qt::white;
}

QIcon volumeIcon(const catalogue::Volume &volume, int size)
{
    // qApp is null when there is no application object; the ratio is then 1.
    const qreal ratio = qApp ? qApp->devicePixelRatio() : 1.0;
    QPixmap pixmap = appIcon(iconName(volume)).pixmap(QSize(size, size) * ratio);
    pixmap.setDevicePixelRatio(ratio);
    QPainter painter(&pixmap);
    // SourceIn keeps the alpha already in the pixmap and replaces the colour, so the fill
    // recolours the glyph and its transparent pixels stay transparent.
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.fillRect(pixmap.rect(), volumeIconColour(volume));
    // The painter has to let go of the pixmap before the icon takes its copy.
    painter.end();
    return QIcon(pixmap);
}

// Only collects input: each button ends the dialog with its own Result and nothing is stored here;
// editVolume reads form() and acts on it. Escape and the title bar's close reject with 0, which
// equals Cancelled.
VolumeEditDialog::VolumeEditDialog(const catalogue::Volume &volume, QWidget *parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("editVolume"));
    setWindowTitle(volume.label);
    setModal(true);
    setFixedWidth(440);
    // At most 85% of the parent's window: 850 pixels for a window 1000 high.
    if (parent && parent->window())
        setMaximumHeight(int(parent->window()->height() * 0.85));
    auto *layout = new QVBoxLayout(this);
    layout->setSpacing(6);

    auto *header = new QHBoxLayout();
    auto *icon = new QLabel(this);
    icon->setPixmap(volumeIcon(volume, 32).pixmap(32, 32));
    header->addWidget(icon, 0, Qt::AlignTop);
    auto *headerTexts = new QVBoxLayout();
    auto *title = new QLabel(volume.label, this);
    title->setTextFormat(Qt::PlainText);
    QFont bold = title->font();
    bold.setBold(true);
    bold.setPointSizeF(bold.pointSizeF() * 1.15);
    title->setFont(bold);
    title->setWordWrap(true);
    headerTexts->addWidget(title);
    // Built from the volume's own data, hence the switch to plain text below.
    auto *where = hint(safety::volumeHeaderLine(volume), this);
    where->setObjectName(QStringLiteral("where"));
    where->setTextFormat(Qt::PlainText);
    headerTexts->addWidget(where);
    // The scan date shares this line with the size, so a volume without a total size shows
    // neither.
    if (volume.totalSize) {
        auto *size = hint(QStringLiteral("Dimensione: %1  ·  Scansionato: %2")
                              .arg(formatSize(volume.totalSize), safety::formatVolumeDate(volume.lastScanned)),
                          this);
        size->setObjectName(QStringLiteral("size"));
        headerTexts->addWidget(size);
    }
    header->addLayout(headerTexts, 1);
    layout->addLayout(header);
    layout->addSpacing(8);

    layout->addWidget(new QLabel(QStringLiteral("Nome visualizzato:"), this));
    m_name = new QLineEdit(volume.label, this);
    m_name->setObjectName(QStringLiteral("name"));
    layout->addWidget(m_name);
    layout->addWidget(new QLabel(QStringLiteral("Cartella di partenza scansione:"), this));
    // With no scan folder set the field is empty and the root path shows as its placeholder. A
    // placeholder is not part of text(), so form() then returns an empty string, not the root
    // path.
    m_scanFolder = new QLineEdit(volume.scanFrom.value_or(QString()), this);
    m_scanFolder->setObjectName(QStringLiteral("scanFolder"));
    m_scanFolder->setPlaceholderText(volume.rootPath);
    layout->addWidget(m_scanFolder);
    layout->addSpacing(6);

    m_ignored = new QCheckBox(QStringLiteral("Ignora questo volume"), this);
    m_ignored->setObjectName(QStringLiteral("ignored"));
    m_ignored->setChecked(volume.ignored);
    layout->addWidget(m_ignored);
    layout->addWidget(hint(QStringLiteral("Non verrà scansionato automaticamente"), this));
    m_backup = new QCheckBox(QStringLiteral("Disco di backup"), this);
    m_backup->setObjectName(QStringLiteral("backup"));
    m_backup->setChecked(volume.isBackup);
    layout->addWidget(m_backup);
    layout->addWidget(hint(QStringLiteral("I file duplicati contano come copia sicura"), this));
    layout->addSpacing(10);

    auto *buttons = new QHBoxLayout();
    auto *remove = new QPushButton(QStringLiteral("Elimina"), this);
    remove->setObjectName(QStringLiteral("delete"));
    // Without autoDefault the button doesn't become the default when it gets the focus, so Enter
    // stays with "Salva".
    remove->setAutoDefault(false);
    remove->setStyleSheet(QString::fromLatin1(kRedButton));
    buttons->addWidget(remove);
    buttons->addStretch(1);
    auto *cancel = new QPushButton(QStringLiteral("Annulla"), this);
    cancel->setObjectName(QStringLiteral("cancel"));
    cancel->setAutoDefault(false);
    auto *save = new QPushButton(QStringLiteral("Salva"), this);
    save->setObjectName(QStringLiteral("save"));
    save->setDefault(true);
    buttons->addWidget(cancel);
    buttons->addWidget(save);
    layout->addLayout(buttons);
    connect(remove, &QPushButton::clicked, this, [this]() { done(Delete); });
    connect(cancel, &QPushButton::clicked, this, [this]() { done(Cancelled); });
    connect(save, &QPushButton::clicked, this, [this]() { done(Save); });
    // A volume needs a name to be found in the list.
    connect(m_name, &QLineEdit::textChanged, save,
            [save](const QString &text) { save->setEnabled(!text.trimmed().isEmpty()); });
}

// Reads the live widgets, so it has to be called before the dialog is deleted. The texts are
// passed on untrimmed; the trimming in the constructor only decides whether "Salva" is enabled.
safety::VolumeForm VolumeEditDialog::form() const
{
    return {m_name->text(), m_scanFolder->text(), m_ignored->isChecked(), m_backup->isChecked()};
}

// Builds the frame with an empty list; the rows appear once the caller has started load.
VolumeManagerDialog::VolumeManagerDialog(volumes::VolumeContext context, QWidget *parent)
    : QDialog(parent), m_ctx(context)
{
    setObjectName(QStringLiteral("volumeManager"));
    setWindowTitle(tr2("Gestione volumi", "Volume manager"));
    setModal(true);
    setMinimumWidth(620);
    auto *layout = new QVBoxLayout(this);
    auto *title = new QLabel(tr2("Gestione volumi", "Volume manager"), this);
    QFont big = title->font();
    big.setBold(true);
    big.setPointSizeF(big.pointSizeF() * 1.2);
    title->setFont(big);
    layout->addWidget(title);

    m_spinner = new Spinner(32, this);
    layout->addWidget(m_spinner, 0, Qt::AlignHCenter);
    auto *scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("volumeList"));
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setMinimumHeight(260);
    // The layout is set before setWidget, as QScrollArea expects; one added later would leave the
    // content hidden until it is shown explicitly.
    m_list = new QWidget(scroll);
    m_listLayout = new QVBoxLayout(m_list);
    m_listLayout->setContentsMargins(0, 0, 0, 0);
    m_listLayout->setSpacing(0);
    scroll->setWidget(m_list);
    layout->addWidget(scroll, 1);

    auto *buttons = new QHBoxLayout();
    auto *add = new QPushButton(QStringLiteral("Aggiungi cartella"), this);
    add->setObjectName(QStringLiteral("addFolder"));
    // Keeps Enter from starting a folder index; "Chiudi" remains the button that can become the
    // default.
    add->setAutoDefault(false);
    buttons->addWidget(add);
    buttons->addStretch(1);
    auto *close = new QPushButton(QStringLiteral("Chiudi"), this);
    close->setObjectName(QStringLiteral("close"));
    buttons->addWidget(close);
    layout->addLayout(buttons);
    connect(add, &QPushButton::clicked, this, [this]() {
        if (!m_editing)
            done(AddFolder);
    });
    connect(close, &QPushButton::clicked, this, &QDialog::reject);
    resize(680, 520);
}

// Runs for the first display and again after an edit. The result goes into a local first, because
// the dialog may be gone when the read returns.
QCoro::Task<> VolumeManagerDialog::load()
{
    const QPointer<VolumeManagerDialog> self(this);
    m_spinner->show();
    m_list->hide();
    QList<safety::VolumeEntry> entries;
    try {
        entries = co_await safety::loadVolumeEntries(*m_ctx.stores.db());
    } catch (const std::exception &e) {
        // Uses no member, since this runs before the check that the dialog still exists. After a
        // failed read the entries stay empty and the list shows its empty text.
        LogService::write(QStringLiteral("[Volume] Lettura volumi fallita: %1").arg(errorText(e)));
    }
    if (!self)
        co_return;
    m_entries = entries;
    showEntries();
}

void VolumeManagerDialog::showEntries()
{
    // Clears the rows of an earlier load. Deleting a layout item doesn't delete its widget, so
    // both are deleted; the closing stretch has no widget, and deleting null does nothing.
    while (QLayoutItem *item = m_listLayout->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    m_spinner->hide();
    m_list->show();
    if (m_entries.isEmpty()) {
        auto *empty = new QLabel(QStringLiteral("Nessun volume nel database"), m_list);
        empty->setObjectName(QStringLiteral("empty"));
        empty->setAlignment(Qt::AlignCenter);
        empty->setStyleSheet(QStringLiteral("color: #9aa0b4; padding: 30px;"));
        m_listLayout->addWidget(empty);
    }
    for (qsizetype i = 0; i < m_entries.size(); ++i) {
        if (i > 0)
            m_listLayout->addWidget(separator(m_list));
        // The handler keeps its own copy, so it doesn't depend on m_entries, which the next load
        // replaces.
        const catalogue::Volume volume = m_entries.at(i).volume;
        m_listLayout->addWidget(new EntryRow(m_entries.at(i), [this, volume]() {
            if (!m_editing)
                async::launch(editVolume(volume), QStringLiteral("[Volume] Errore modifica volume"));
        }, m_list));
    }
    // Takes up the spare height, so a few rows stay together at the top.
    m_listLayout->addStretch(1);
}

// The volume is taken by value because the coroutine outlives the click that started it, and the
// reload at its end deletes the row that held the handler's copy.
QCoro::Task<> VolumeManagerDialog::editVolume(catalogue::Volume volume)
{
    const QPointer<VolumeManagerDialog> self(this);
    // Set before the first await, so a second click or the add button finds it already set.
    m_editing = true;
    QPointer<VolumeEditDialog> dialog = new VolumeEditDialog(volume, this);
    const int result = co_await DialogFinished(dialog);
    // The form is read before the dialog is deleted. If the manager was destroyed meanwhile, its
    // child dialog went with it: the pointer is null, the form is a blank one and the delete does
    // nothing.
    const safety::VolumeForm form = dialog ? dialog->form() : safety::VolumeForm{};
    delete dialog.data();
    if (!self)
        co_return;
    if (result == VolumeEditDialog::Save) {
        co_await safety::saveVolumeForm(m_ctx, volume, form);
    } else if (result == VolumeEditDialog::Delete) {
        QPointer<QMessageBox> ask = new QMessageBox(this);
        ask->setObjectName(QStringLiteral("deleteVolume"));
        ask->setIcon(QMessageBox::Warning);
        ask->setWindowTitle(QStringLiteral("Elimina volume?"));
        ask->setTextFormat(Qt::PlainText);
        ask->setText(QStringLiteral("Rimuovi \"%1\" dal database?\n\nI file indicizzati rimangono, solo il record "
                                    "volume viene rimosso.")
                         .arg(volume.label));
        QPushButton *cancel = ask->addButton(QStringLiteral("Annulla"), QMessageBox::RejectRole);
        cancel->setObjectName(QStringLiteral("cancel"));
        QPushButton *remove = ask->addButton(QStringLiteral("Elimina"), QMessageBox::DestructiveRole);
        remove->setObjectName(QStringLiteral("delete"));
        remove->setStyleSheet(QString::fromLatin1(kRedButton));
        // Enter and Escape both land on "Annulla", so removing the volume takes a deliberate
        // choice of the other button.
        ask->setDefaultButton(cancel);
        ask->setEscapeButton(cancel);
        co_await DialogFinished(ask);
        // Read while the box still exists; a box that has vanished counts as not confirmed.
        const bool confirmed = ask && ask->clickedButton() == remove;
        delete ask.data();
        if (!self)
            co_return;
        if (confirmed)
            co_await safety::deleteVolumeRow(m_ctx, volume.id);
    }
    if (!self)
        co_return;
    m_editing = false;
    // A removal the user declined also comes through here and simply reads the list again; only
    // Cancelled skips it.
    if (result != VolumeEditDialog::Cancelled)
        co_await load();
}

// Each round uses a new dialog, so the list is read afresh after a folder has been indexed. If the
// parent window goes away during an await, the function ends without the closing steps.
QCoro::Task<> showVolumeManager(Ombrisca &core, WindowPrompts &prompts, QWidget *parent)
{
    const QPointer<QWidget> window(parent);
    for (;;) {
        QPointer<VolumeManagerDialog> dialog = new VolumeManagerDialog(core.volumeContext(), parent);
        // Launched and not awaited, so the dialog can open with its spinner while the volumes are
        // still being read.
        async::launch(dialog->load(), QStringLiteral("[Volume] Errore lettura volumi"));
        const int result = co_await prompts.askOverMap(QPointer<QDialog>(dialog.data()),
                                                       [](QDialog &d) { return d.result(); });
        if (!window)
            co_return;
        if (result != VolumeManagerDialog::AddFolder)
            break;
        co_await core.folderIndexer().indexFolder();
        if (!window)
            co_return;
    }
    // Reached only through the break, so once for the whole session and not after each folder.
    core.reloadPinsInBackground();
    co_await core.volumeAlerts().check();
}

} // namespace ombrisca::ui
