/*
 * Draws a carousel of illustrated slides that turns by itself and can be steered with arrows, dots
 * and a pause button. All pages are built up front into a stacked widget: slides() supplies the
 * texts and accents, illustration() the middle part, and slideWidget() joins them. Each page
 * change, from the timer or from a click, goes through setPage(), which moves m_page, fades the
 * new page in and refreshes the controls. Hiding the widget stops the timer but leaves m_paused
 * alone, so showing it again resumes only if the user had not paused.
 */
#include "ui/mission_carousel.h"

#include <QGraphicsOpacityEffect>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

namespace ombrisca::ui {

namespace {

// On the slide about risk, red marks a file in one place only, blue one on phone and PC, and green
// one on PC and backup disk. The same three also serve as accents and as keep or delete marks on
// other slides.
const QColor kRed(0xff, 0x5c, 0x5c);
const QColor kBlue(0x5a, 0xb4, 0xff);
const QColor kGreen(0x3c, 0xcf, 0x5a);

// name() gives "#rrggbb" and drops the alpha, so kRed becomes "#ff5c5c". A translucent colour
// needs HexArgb, as in card().
QString css(const QColor &c) { return c.name(); }

QLabel *label(const QString &text, const QString &style, QWidget *parent)
{
    auto *l = new QLabel(text, parent);
    l->setWordWrap(true);
    l->setStyleSheet(style);
    return l;
}

// A rounded card of the illustrations.
QWidget *card(QWidget *parent, const QColor &edge = QColor(255, 255, 255, 30))
{
    auto *w = new QWidget(parent);
    w->setObjectName(QStringLiteral("card"));
    w->setAttribute(Qt::WA_StyledBackground);
    // The #card selector keeps the border and background off the labels inside, which would
    // otherwise inherit the rule. HexArgb keeps the edge's alpha: the default white with alpha 30
    // is written as "#1effffff".
    w->setStyleSheet(QStringLiteral("#card { background: rgba(255,255,255,0.05); border: 1px solid %1; "
                                    "border-radius: 10px; }")
                         .arg(edge.name(QColor::HexArgb)));
    return w;
}

// A line of an illustration: a coloured mark, a bold head and a text.
QWidget *statement(QWidget *parent, const QString &icon, const QColor &colour, const QString &head,
                   const QString &text)
{
    QWidget *w = card(parent);
    auto *row = new QHBoxLayout(w);
    row->addWidget(label(icon, QStringLiteral("font-size: 22px; color: %1;").arg(css(colour)), w), 0, Qt::AlignTop);
    auto *col = new QVBoxLayout;
    col->addWidget(label(head, QStringLiteral("font-weight: 700; color: %1;").arg(css(colour)), w));
    // An empty text adds no label, so the head stands alone without a blank line under it.
    if (!text.isEmpty())
        col->addWidget(label(text, QStringLiteral("color: #c8cad4; font-size: 12px;"), w));
    row->addLayout(col, 1);
    return w;
}

// A sample file line: a coloured dot, a name and a detail on the right.
QWidget *fileLine(QWidget *parent, const QColor &colour, const QString &name, const QString &detail,
                  const QString &badge = QString())
{
    QWidget *w = card(parent);
    auto *row = new QHBoxLayout(w);
    row->setContentsMargins(10, 6, 10, 6);
    row->addWidget(label(QStringLiteral("●"), QStringLiteral("color: %1; font-size: 16px;").arg(css(colour)), w));
    // The name takes all the spare width, which pushes the badge and the detail to the right edge.
    // The badge comes before the detail, although it is the last parameter.
    row->addWidget(label(name, QStringLiteral("color: #e6e8f0;"), w), 1);
    if (!badge.isEmpty())
        row->addWidget(label(badge, QStringLiteral("color: %1; font-weight: 700;").arg(css(colour)), w));
    row->addWidget(label(detail, QStringLiteral("color: #9a9cab; font-size: 12px;"), w));
    return w;
}

// The drawn map of the last slide: thin lines every 20 px and five pins at
// fixed places. Nothing in it changes, so it is drawn once per size.
class MapGridPainter : public QWidget
{
public:
    // The widget has no layout or size hint of its own, so without a minimum height the slide's
    // layout could squeeze it to nothing.
    explicit MapGridPainter(QWidget *parent) : QWidget(parent) { setMinimumHeight(150); }

protected:
    // Everything is computed from the current size, so a resize needs no stored geometry to be
    // updated.
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.fillRect(rect(), QColor(0x16, 0x1a, 0x24));
        p.setPen(QPen(QColor(255, 255, 255, 22), 1));
        for (int x = 0; x < width(); x += 20)
            p.drawLine(x, 0, x, height());
        for (int y = 0; y < height(); y += 20)
            p.drawLine(0, y, width(), y);
        // Pin places are fractions of the width and height, so they keep their relative position
        // at any size. On a 400 by 150 widget the first pin is centred at x = 0.18 * 400 = 72 and
        // y = 0.35 * 150 = 52.5.
        const struct
        {
            double x, y;
            QColor colour;
        } pins[] = {{0.18, 0.35, kRed}, {0.38, 0.62, kGreen}, {0.55, 0.28, kBlue}, {0.72, 0.55, kGreen},
                    {0.86, 0.3, kRed}};
        for (const auto &pin : pins) {
            const QPointF at(pin.x * width(), pin.y * height());
            p.setPen(QPen(QColor(0, 0, 0, 120), 2));
            p.setBrush(pin.colour);
            p.drawEllipse(at, 8, 8);
        }
    }
};

// One slide's texts and accent. An empty footer or badge is allowed and means that slideWidget()
// creates no label for it.
struct Slide
{
    QColor accent;
    QString icon;
    QString title;
    QString footer;
    QString badge;
};

// Builds the middle part of a slide. The page number counts from 0 and the cases follow the order
// of slides(), so moving an entry there means moving its case here too. The last slide is handled
// by default, which also catches any other number.
QWidget *illustration(int page, QWidget *parent)
{
    auto *w = new QWidget(parent);
    auto *col = new QVBoxLayout(w);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(8);
    switch (page) {
    case 0:
        col->addWidget(statement(w, QStringLiteral("⟳"), kBlue, QStringLiteral("Automatico"),
                                 QStringLiteral("Una volta accoppiato, il telefono invia da solo i nuovi file al PC "
                                                "sulla stessa rete Wi-Fi e riceve l'inventario comune e le miniature "
                                                "di foto e video che non ha. Dopo 7 giorni senza disco backup un "
                                                "avviso ti chiede di collegarne uno.")));
        col->addWidget(statement(w, QStringLiteral("🔒"), kGreen, QStringLiteral("Privato e locale"),
                                 QStringLiteral("I file viaggiano cifrati sulla tua rete wireless. Nessun cloud li "
                                                "vede o li elabora.")));
        col->addWidget(statement(w, QStringLiteral("🍃"), kGreen, QStringLiteral("Zero consumi nascosti"),
                                 QStringLiteral("Niente server remoti attivi 24/7 per te. Zero routing, zero "
                                                "ridondanza cloud, zero elaborazione del contenuto a tua insaputa.")));
        break;
    case 1:
        col->addWidget(fileLine(w, kRed, QStringLiteral("IMG_20240612_101502.jpg"),
                                QStringLiteral("Rosso: Solo dispositivo mobile e nessuna copia")));
        col->addWidget(fileLine(w, kRed, QStringLiteral("VID_20240612_113020.mp4"),
                                QStringLiteral("Rosso: Solo PC — non ancora sul disco backup")));
        col->addWidget(fileLine(w, kBlue, QStringLiteral("IMG_20240611_190044.jpg"),
                                QStringLiteral("Azzurro: dispositivo mobile + PC — manca il disco backup")));
        col->addWidget(fileLine(w, kGreen, QStringLiteral("IMG_20230805_083112.jpg"),
                                QStringLiteral("Verde: Al sicuro perché su PC + disco backup")));
        break;
    case 2:
        col->addWidget(label(QStringLiteral("🔍  mare tramonto"),
                             QStringLiteral("background: #1d2230; border-radius: 8px; padding: 8px; color: #e6e8f0;"), w));
        col->addWidget(fileLine(w, kGreen, QStringLiteral("Tramonto a Vernazza"), QStringLiteral("#mare #tramonto")));
        col->addWidget(fileLine(w, kBlue, QStringLiteral("Spiaggia con i nonni"), QStringLiteral("#mare #famiglia")));
        col->addWidget(fileLine(w, kGreen, QStringLiteral("Barche al porto"), QStringLiteral("#mare #estate")));
        break;
    case 3:
        col->addWidget(label(QStringLiteral("Ordina: dimensione ↓"), QStringLiteral("color: #9a9cab;"), w));
        col->addWidget(fileLine(w, kGreen, QStringLiteral("VID_20220714_160233.mp4"), QStringLiteral("1,8 GB"),
                                QStringLiteral("✔ Su 2 dischi")));
        col->addWidget(fileLine(w, kGreen, QStringLiteral("VID_20210101_000512.mp4"), QStringLiteral("940 MB"),
                                QStringLiteral("✔ Su 2 dischi")));
        col->addWidget(fileLine(w, kGreen, QStringLiteral("PANO_20190803_121500.jpg"), QStringLiteral("38 MB"),
                                QStringLiteral("✔ Su 2 dischi")));
        break;
    case 4:
        col->addWidget(label(QStringLiteral("Stesso file, nomi diversi — tieni uno, elimina l'altro."),
                             QStringLiteral("color: #c8cad4;"), w));
        col->addWidget(fileLine(w, kGreen, QStringLiteral("IMG_4512.jpg"), QStringLiteral("Foto/2023"),
                                QStringLiteral("tieni")));
        col->addWidget(fileLine(w, kRed, QStringLiteral("IMG_4512 (1).jpg"), QStringLiteral("Download"),
                                QStringLiteral("elimina")));
        col->addWidget(label(QStringLiteral("Stessa ripresa su due volumi: una copia è sufficiente."),
                             QStringLiteral("color: #c8cad4;"), w));
        col->addWidget(fileLine(w, kGreen, QStringLiteral("VID_0042.mp4"), QStringLiteral("Disco Archivio"),
                                QStringLiteral("tieni")));
        col->addWidget(fileLine(w, kRed, QStringLiteral("VID_0042.mp4"), QStringLiteral("Chiavetta"),
                                QStringLiteral("elimina")));
        break;
    case 5:
        // Makes four shots one second apart, from 17:30:01 to 17:30:04, and keeps only the second
        // (i == 1). The zero before the placeholder is fixed text, so the names and times hold for
        // single digits only; a tenth shot would read 17:30:010.
        for (int i = 0; i < 4; ++i)
            col->addWidget(fileLine(w, i == 1 ? kGreen : kRed, QStringLiteral("IMG_20240520_17300%1.jpg").arg(i + 1),
                                    QStringLiteral("17:30:0%1").arg(i + 1),
                                    i == 1 ? QStringLiteral("tieni") : QStringLiteral("elimina")));
        break;
    default:
        // The map has the same stretch factor as the filler added after the switch, so the two
        // share the spare height while the statements keep theirs.
        col->addWidget(new MapGridPainter(w), 1);
        col->addWidget(statement(w, QStringLiteral("📍"), kRed, QStringLiteral("Pin rosso = file a rischio"),
                                 QStringLiteral("Il file è presente su un solo dispositivo: nessuna copia di backup "
                                                "ancora.")));
        col->addWidget(statement(w, QStringLiteral("🌐"), kBlue, QStringLiteral("Geotag"),
                                 QStringLiteral("Seleziona una o più foto senza posizione GPS e assegna la posizione "
                                                "scegliendola sulla mappa o da un'altra foto dello stesso periodo.")));
        break;
    }
    // Takes up the spare height so that the cards stay together at the top.
    col->addStretch(1);
    return w;
}

// The list is built on the first call and lives until the program ends, so references into it stay
// valid. It needs at least kPages entries, since the constructor asks for one slide per page.
const QList<Slide> &slides()
{
    static const QList<Slide> all{
        {kGreen, QStringLiteral("🛡"), QStringLiteral("La tua memoria digitale,\nal sicuro."),
         QStringLiteral("Automatico, privato, locale. I tuoi file restano tuoi."), QString()},
        {kRed, QStringLiteral("◉"), QStringLiteral("Rischio visibile,\na colpo d'occhio."),
         QStringLiteral("Pin e colori mostrano subito quali file sono al sicuro e quali no."), QString()},
        {kBlue, QStringLiteral("🔍"), QStringLiteral("Trova ogni foto,\nanche anni dopo."),
         QStringLiteral("Aggiungi tag e descrizioni. La ricerca li trova in un istante."), QString()},
        {kGreen, QStringLiteral("🧹"), QStringLiteral("Libera spazio\nsul dispositivo mobile o sul PC"),
         QStringLiteral("Elenco dei file al sicuro (due dischi stabili).\nParti dai più vecchi o dai più grandi."),
         QString()},
        {QColor(0xff, 0xab, 0x40), QStringLiteral("⧉"), QStringLiteral("Duplicati trovati,\nspazio recuperato."),
         QStringLiteral("Ombrisca riconosce le copie identiche anche se rinominate o su dispositivi diversi, e ti "
                        "mostra cosa eliminare."),
         QString()},
        {QColor(0xb3, 0x88, 0xff), QStringLiteral("📷"), QStringLiteral("Scatti ravvicinati,\npuliti in un tocco."),
         QStringLiteral("Visualizza tutte le foto scattate entro 5 secondi l'una dall'altra: tieni la migliore, "
                        "elimina le ridondanti — localmente o su tutti i dischi connessi."),
         QStringLiteral("5 s")},
        {kBlue, QStringLiteral("🗺"), QStringLiteral("La tua vita in mappa,\na colpo d'occhio."), QString(), QString()},
    };
    return all;
}

QWidget *slideWidget(int page, QWidget *parent)
{
    // at() checks the index only in builds with assertions, so the caller must pass a page that
    // exists in slides().
    const Slide &s = slides().at(page);
    auto *w = new QWidget(parent);
    // Object names count from 1 while pages count from 0: page 0 is "slide1". The dots are named
    // the same way.
    w->setObjectName(QStringLiteral("slide%1").arg(page + 1));
    auto *col = new QVBoxLayout(w);
    col->setContentsMargins(36, 24, 36, 8);
    auto *head = new QHBoxLayout;
    head->addWidget(label(s.icon, QStringLiteral("font-size: 34px; color: %1;").arg(css(s.accent)), w), 0,
                    Qt::AlignTop);
    QLabel *title = label(s.title, QStringLiteral("font-size: 24px; font-weight: 800; color: #f2f3f8;"), w);
    title->setObjectName(QStringLiteral("slideTitle"));
    head->addWidget(title, 1);
    // The badge sits after the title, which has the stretch, and so ends up in the top right
    // corner. Of the present slides only the one on close shots has one, "5 s".
    if (!s.badge.isEmpty())
        head->addWidget(label(s.badge, QStringLiteral("background: %1; color: #101014; border-radius: 9px; "
                                                      "padding: 2px 10px; font-weight: 700;")
                                           .arg(css(s.accent)),
                              w),
                        0, Qt::AlignTop);
    col->addLayout(head);
    col->addSpacing(12);
    col->addWidget(illustration(page, w), 1);
    if (!s.footer.isEmpty())
        col->addWidget(label(s.footer, QStringLiteral("color: %1; font-size: 13px;").arg(css(s.accent)), w));
    return w;
}

} // namespace

// The stack, the dots and the three buttons must all exist before updateControls() runs at the
// end, because it uses them without testing for null.
MissionCarousel::MissionCarousel(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("missionCarousel"));
    // A QWidget subclass that does not paint itself shows a style sheet background only with this
    // attribute.
    setAttribute(Qt::WA_StyledBackground);
    setStyleSheet(QStringLiteral("#missionCarousel { background: #0f0f14; }"
                                 "QToolButton { color: #e6e8f0; font-size: 22px; border: none; padding: 4px 10px; }"
                                 "QToolButton:disabled { color: #3a3c48; }"));
    auto *layout = new QVBoxLayout(this);
    auto *middle = new QHBoxLayout;
    m_left = new QToolButton(this);
    m_left->setObjectName(QStringLiteral("carouselLeft"));
    m_left->setText(QStringLiteral("‹"));
    m_right = new QToolButton(this);
    m_right->setObjectName(QStringLiteral("carouselRight"));
    m_right->setText(QStringLiteral("›"));
    m_stack = new QStackedWidget(this);
    // Pages are added in order, so the stack's index is the page number and setPage() can use one
    // for the other.
    for (int i = 0; i < kPages; ++i)
        m_stack->addWidget(slideWidget(i, m_stack));
    middle->addWidget(m_left);
    middle->addWidget(m_stack, 1);
    middle->addWidget(m_right);
    layout->addLayout(middle, 1);
    auto *bottom = new QHBoxLayout;
    bottom->addStretch(1);
    for (int i = 0; i < kPages; ++i) {
        auto *dot = new QPushButton(this);
        dot->setObjectName(QStringLiteral("carouselDot%1").arg(i + 1));
        dot->setFixedSize(10, 10);
        dot->setCursor(Qt::PointingHandCursor);
        // The index is captured by value; a reference would dangle once the loop is over.
        connect(dot, &QPushButton::clicked, this, [this, i]() { goTo(i); });
        m_dots << dot;
        bottom->addWidget(dot);
    }
    bottom->addSpacing(16);
    m_pause = new QToolButton(this);
    m_pause->setObjectName(QStringLiteral("carouselPause"));
    bottom->addWidget(m_pause);
    bottom->addStretch(1);
    layout->addLayout(bottom);
    connect(m_left, &QToolButton::clicked, this, &MissionCarousel::previous);
    connect(m_right, &QToolButton::clicked, this, &MissionCarousel::next);
    connect(m_pause, &QToolButton::clicked, this, &MissionCarousel::togglePause);
    m_timer.setInterval(kIntervalMs);
    connect(&m_timer, &QTimer::timeout, this, &MissionCarousel::advance);
    // The timer repeats until stopped. showEvent() starts it afresh, so the first slide gets its
    // full interval counted from the moment it is shown, not from construction.
    m_timer.start();
    updateControls();
}

// Stops at the first page instead of wrapping round, unlike advance(). A call there does nothing,
// not even restart the timer.
void MissionCarousel::previous()
{
    if (m_page > 0)
        setPage(m_page - 1, kClickAnimationMs, true);
}

void MissionCarousel::next()
{
    if (m_page < kPages - 1)
        setPage(m_page + 1, kClickAnimationMs, true);
}

// Numbers outside 0 to kPages - 1 are ignored. Asking for the current page gives it a new full
// interval but no fade and no signal.
void MissionCarousel::goTo(int page)
{
    if (page >= 0 && page < kPages)
        setPage(page, kClickAnimationMs, true);
}

// The remainder brings the last page back to the first: with seven pages, (6 + 1) % 7 is 0. The
// timer is left alone because it repeats by itself.
void MissionCarousel::advance() { setPage((m_page + 1) % kPages, kAutoAnimationMs, false); }

// Resuming starts a whole new interval; the time that was left when the pause began is not
// remembered.
void MissionCarousel::togglePause()
{
    m_paused = !m_paused;
    if (m_paused)
        m_timer.stop();
    else
        m_timer.start();
    updateControls();
}

// The one place where m_page changes. The callers make sure that the page is in range, as it is
// not checked again here.
void MissionCarousel::setPage(int page, int animationMs, bool restartTimer)
{
    // Done before the test for the same page, so that a click on the current dot also postpones
    // the next automatic turn. While paused the timer stays off, and a click changes the page
    // without ending the pause.
    if (restartTimer && !m_paused)
        m_timer.start();
    if (page == m_page)
        return;
    m_page = page;
    QWidget *shown = m_stack->widget(page);
    auto *effect = new QGraphicsOpacityEffect(shown);
    // The widget takes ownership of the effect and deletes an earlier one, so a page that comes
    // back in mid-fade starts over with a new effect.
    shown->setGraphicsEffect(effect);
    auto *fade = new QPropertyAnimation(effect, "opacity", shown);
    fade->setDuration(animationMs);
    fade->setEasingCurve(QEasingCurve::InOutCubic);
    fade->setStartValue(0.0);
    fade->setEndValue(1.0);
    // Passing null deletes the effect once the fade is over, so that the page is painted directly
    // again and not through an offscreen image. With the page as context object, the handler
    // cannot run after the page is gone.
    connect(fade, &QPropertyAnimation::finished, shown, [shown]() { shown->setGraphicsEffect(nullptr); });
    // The stack hides the old page at once, so only the new one fades in and there is no
    // cross-fade.
    m_stack->setCurrentIndex(page);
    // The animation deletes itself when it ends; its parent, the page, covers the case where the
    // page is destroyed first.
    fade->start(QAbstractAnimation::DeleteWhenStopped);
    updateControls();
    // Sent last, when m_page, the stack and the controls already agree, for automatic turns as
    // well as for clicks.
    Q_EMIT pageChanged(page);
}

// Sets every control from m_page and m_paused alone, so it can be called after any change to
// either. The arrows are disabled at the ends, matching the limits in previous() and next(), and
// the pause button shows what a click will do: ▶ while paused.
void MissionCarousel::updateControls()
{
    m_left->setEnabled(m_page > 0);
    m_right->setEnabled(m_page < kPages - 1);
    m_pause->setText(m_paused ? QStringLiteral("▶") : QStringLiteral("❚❚"));
    for (int i = 0; i < kPages; ++i)
        m_dots[i]->setStyleSheet(QStringLiteral("border: none; border-radius: 5px; background: %1;")
                                     .arg(i == m_page ? QStringLiteral("#e6e8f0") : QStringLiteral("#3a3c48")));
}

// Stops the turning while nobody can see it. m_paused is not touched, since it records the user's
// choice and showEvent() relies on it.
void MissionCarousel::hideEvent(QHideEvent *event)
{
    m_timer.stop();
    QWidget::hideEvent(event);
}

// The current slide gets a full interval after each return to view. A carousel that was paused
// before it was hidden stays paused.
void MissionCarousel::showEvent(QShowEvent *event)
{
    if (!m_paused)
        m_timer.start();
    QWidget::showEvent(event);
}

} // namespace ombrisca::ui
