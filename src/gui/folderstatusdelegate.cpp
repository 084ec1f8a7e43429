/*
 * Measures and paints the rows of the folder list: the row with the add button, the rows of sync
 * folders, and the rest, which are left to Qt's styled item delegate. The model gives the texts,
 * icons and states through its roles, and the kind of row picks the layout. sizeHint and paint
 * work out that layout separately, so heights, margins and line breaks must agree between them;
 * the helpers for fonts, base height and message wrapping serve both. The rectangle functions give
 * places within a row, and paint draws both buttons where they say. Between calls the delegate
 * remembers the options icon and the pressed row, which editorEvent sets and paint reads.
 */
#include "folderstatusdelegate.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QTextLayout>

#include "folderstatusmodel.h"
#include "theme.h"

namespace VYC {

namespace {

// Measuring and painting both take the text from here, so the button's size fits what is drawn on
// it.
QString addFolderText()
{
    return FolderStatusDelegate::tr("Add Folder Sync Connection");
}

// The push button's size around its text in the application's button font.
QSize addButtonSize(QStyleOptionButton opt)
{
    // opt is a copy, so setting the text leaves the caller's option alone. It is set before the
    // style is asked, since a style may look at the option as well as at the contents size.
    opt.text = addFolderText();
    // paint sets this same font before it draws the button; with another one the text could
    // outgrow the size worked out here.
    const QFontMetrics fm(QApplication::font("QPushButton"));
    // No minimum size applies: the global strut is deprecated and never set.
    return QApplication::style()->sizeFromContents(QStyle::CT_PushButton, &opt, fm.size(Qt::TextSingleLine, opt.text));
}

// The kind of a row decides between the three layouts. The cast needs the index to come straight
// from a FolderStatusModel.
FolderStatusModel::ItemType classifyRow(const QModelIndex &index)
{
    if (const auto *model = qobject_cast<const FolderStatusModel *>(index.model()))
        return model->classify(index);
    // An index of another model, or one without a model, counts as a subfolder and so gets the
    // base class's size and look.
    return FolderStatusModel::SubFolder;
}

// The width of a row: a tree view asks for a row's size without giving its
// width, which is then the view's.
int rowWidth(const QStyleOptionViewItem &option)
{
    if (option.rect.width() > 0)
        return option.rect.width();
    if (const auto *view = qobject_cast<const QAbstractItemView *>(option.widget))
        return view->viewport()->width();
    // With neither a rectangle nor a view the width is unknown. The text width then comes out
    // negative, and messageLines answers that with one line per message.
    return 0;
}

// The width a message box leaves its text in a row that wide.
int messageTextWidth(int rowWidth, const QFontMetrics &fm, const QFontMetrics &aliasFm)
{
    // These are the margins paint puts around the text: the box starts aliasMargin from the row's
    // left and ends one margin before its right, and the text keeps one more margin on both sides.
    // In a row 400 wide with a title line of 20 and a base line of 16 that leaves 400 - 10 - 3 * 4
    // = 378.
    const int aliasMargin = aliasFm.height() / 2;
    const int margin = fm.height() / 4;
    return rowWidth - aliasMargin - 3 * margin;
}

// A message broken into lines that fit width, at word boundaries where
// there are any: a message is read whole, its start says what it is about
// and its end what to do. Without a width it stays one line.
QStringList messageLines(const QString &text, const QFont &font, int width)
{
    // An empty message still gives one empty line, so it takes up a line in the measured height
    // and in the drawn box alike.
    if (width <= 0 || text.isEmpty())
        return { text };
    QStringList lines;
    QTextLayout layout(text, font);
    QTextOption textOption;
    textOption.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(textOption);
    layout.beginLayout();
    // The width has to be set before the next createLine, because a line's width decides where the
    // following one starts. The loop ends when the text is used up and createLine returns an
    // invalid line.
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width);
        // Trimming drops the space left at a break, which would otherwise count when the line is
        // elided.
        lines << text.mid(line.textStart(), line.textLength()).trimmed();
    }
    layout.endLayout();
    return lines.isEmpty() ? QStringList { text } : lines;
}

// Wraps the messages just as the drawing does and counts the lines. sizeHint and the box in paint
// both rely on this number; a different count in one of them would cut the text off or leave a
// gap.
int messageLineCount(const QStringList &messages, const QFont &font, int width)
{
    int count = 0;
    for (const QString &message : messages)
        count += messageLines(message, font, width).size();
    return count;
}

} // namespace

FolderStatusDelegate::FolderStatusDelegate()
    : QStyledItemDelegate()
{
    reloadMoreIcon();
}

// The icon is kept in a member rather than built for every painted row, so it has to be made anew
// when the style changes.
void FolderStatusDelegate::reloadMoreIcon()
{
    _moreIcon = Theme::createColorAwareIcon(QStringLiteral(":/client/theme/more.svg"));
}

void FolderStatusDelegate::slotStyleChanged()
{
    reloadMoreIcon();
}

// The title is measured and painted with the font made here; a base font of 10 points gives a bold
// one of 12. The change is made on a copy, so the row's own font stays as it is.
QFont FolderStatusDelegate::makeTitleFont(const QFont &font)
{
    QFont titleFont = font;
    titleFont.setWeight(QFont::Bold); // 75
    titleFont.setPointSize(titleFont.pointSize() + 2);
    return titleFont;
}

// The height of a folder row without message boxes, and also the offset at which the first box
// starts. With a title line of 20 and a base line of 16 it is 10 + 20 + 16 + 16 + 3 * 4 = 74. It
// has to follow the steps by which paint places its three lines.
int FolderStatusDelegate::folderBaseHeight(const QFontMetrics &fm, const QFontMetrics &aliasFm)
{
    const int aliasMargin = aliasFm.height() / 2;
    const int margin = fm.height() / 4;
    // title, then two lines of the base font, each with a margin below
    return aliasMargin + aliasFm.height() + fm.height() + fm.height() + margin * 3;
}

// Places the button at the leading edge of the row, centred in its height, and mirrors it within
// the row for right-to-left layouts. The result is ready for drawing and must not be mirrored
// again.
QRect FolderStatusDelegate::addButtonRect(QRect within, Qt::LayoutDirection direction)
{
    const QSize size = addButtonSize(QStyleOptionButton());
    const QRect r(QPoint(within.left(), within.top() + within.height() / 2 - size.height() / 2), size);
    return QStyle::visualRect(direction, within, r);
}

// The button is centred on the three text lines, not on the whole row, so it stays put when
// message boxes make the row taller; cutting the height down to the base height does that. The
// base height is taken from the application's default font, as no item option is at hand here. The
// result is already mirrored.
QRect FolderStatusDelegate::moreButtonRect(QRect within, Qt::LayoutDirection direction)
{
    const QFont font;
    within.setHeight(folderBaseHeight(QFontMetrics(font), QFontMetrics(makeTitleFont(font))));

    auto *style = QApplication::style();
    QStyleOptionToolButton btnOpt;
    const int e = style->pixelMetric(QStyle::PM_ButtonIconSize);
    btnOpt.rect.setSize(QSize(e, e));
    const QSize size = style->sizeFromContents(QStyle::CT_ToolButton, &btnOpt, btnOpt.rect.size());

    const int margin = style->pixelMetric(QStyle::PM_LayoutHorizontalSpacing);
    // Inclusive edges: the right edge lies `margin` left of the row's right edge.
    const QRect r(QPoint(within.right() - margin - size.width() + 1, within.top() + within.height() / 2 - size.height() / 2),
        size);
    return QStyle::visualRect(direction, within, r);
}

// What remains of the row below the three text lines. A row without messages is just as high as
// the base height, so the rectangle comes out with height 0.
QRect FolderStatusDelegate::messageBoxesRect(QRect within)
{
    const QFont font;
    within.setTop(within.top() + folderBaseHeight(QFontMetrics(font), QFontMetrics(makeTitleFont(font))));
    return within;
}

QSize FolderStatusDelegate::sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    const QFont aliasFont = makeTitleFont(option.font);
    const QFont font = option.font;
    const QFontMetrics fm(font);
    const QFontMetrics aliasFm(aliasFont);

    switch (classifyRow(index)) {
    case FolderStatusModel::AddButton: {
        QStyleOptionButton opt;
        // Copies the fields common to all style options, such as state, palette and rectangle;
        // those special to a button keep their defaults.
        static_cast<QStyleOption &>(opt) = option;
        // The extra title line of height is split by the centring in addButtonRect, half above the
        // button and half below.
        return addButtonSize(opt) + QSize(0, aliasFm.height());
    }
    case FolderStatusModel::RootFolder:
        break;
    default:
        return QStyledItemDelegate::sizeHint(option, index);
    }

    int h = folderBaseHeight(fm, aliasFm);
    const int margin = fm.height() / 4;
    // Wrapping depends on the width, so the height of a row with messages holds for this width
    // alone; a narrower view can need more lines and a new size hint.
    const int textWidth = messageTextWidth(rowWidth(option), fm, aliasFm);
    // Each non-empty message list adds a box: the lines of its entries and
    // margins.
    for (const int role : { FolderStatusModel::ConflictMessagesRole, FolderStatusModel::ErrorMessagesRole,
             FolderStatusModel::InfoMessagesRole }) {
        const auto messages = index.data(role).toStringList();
        // Two lines of 16 with a margin of 4 add 12 + 32 = 44: the box takes 40 and the gap after
        // it 4. paint starts its next box 43 lower, as the bottom of a QRect is its last pixel, so
        // the boxes fit the height given here.
        if (!messages.isEmpty())
            h += margin * 3 + messageLineCount(messages, font, textWidth) * fm.height();
    }
    // Just the height matters; the width is left at 0.
    return { 0, h };
}

void FolderStatusDelegate::paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    QStyleOptionViewItem baseOption = option;
    if (index.data(FolderStatusModel::AddButtonRole).toBool())
        baseOption.showDecorationSelected = false;
    // The base class goes first, so the background and the selection lie beneath everything drawn
    // below. For rows that are neither the add button nor a folder this is the whole painting.
    QStyledItemDelegate::paint(painter, baseOption, index);

    const QFont aliasFont = makeTitleFont(option.font);
    const QFont subFont = option.font;
    const QFont errorFont = subFont;
    QFont progressFont = subFont;
    progressFont.setPointSize(subFont.pointSize() - 2);

    const QFontMetrics subFm(subFont);
    const QFontMetrics aliasFm(aliasFont);

    const int aliasMargin = aliasFm.height() / 2;
    const int margin = subFm.height() / 4;

    if (index.data(FolderStatusModel::AddButtonRole).toBool()) {
        QStyleOptionButton opt;
        static_cast<QStyleOption &>(opt) = option;
        // The button looks pressed while the mouse is held on its row and still over it.
        // _pressedIndex comes from editorEvent, which asks for the repaint when it changes.
        if (opt.state & QStyle::State_Enabled && opt.state & QStyle::State_MouseOver && index == _pressedIndex)
            opt.state |= QStyle::State_Sunken;
        else
            opt.state |= QStyle::State_Raised;
        opt.text = addFolderText();
        opt.rect = addButtonRect(option.rect, option.direction);
        painter->save();
        painter->setFont(QApplication::font("QPushButton"));
        QApplication::style()->drawControl(QStyle::CE_PushButton, &opt, painter, option.widget);
        painter->restore();
        return;
    }

    // The model's other rows were finished by the base class above.
    if (classifyRow(index) != FolderStatusModel::RootFolder)
        return;

    painter->save();

    const auto statusIcon = qvariant_cast<QIcon>(index.data(FolderStatusModel::StatusIconRole));
    const auto aliasText = index.data(FolderStatusModel::FolderTitleRole).toString();
    const auto pathText = index.data(FolderStatusModel::FolderPathRole).toString();
    const auto conflictTexts = index.data(FolderStatusModel::ConflictMessagesRole).toStringList();
    const auto errorTexts = index.data(FolderStatusModel::ErrorMessagesRole).toStringList();
    const auto infoTexts = index.data(FolderStatusModel::InfoMessagesRole).toStringList();

    const int overallPercent = index.data(FolderStatusModel::OverallPercentRole).toInt();
    const auto overallString = index.data(FolderStatusModel::OverallProgressTextRole).toString();
    const auto itemString = index.data(FolderStatusModel::ItemProgressTextRole).toString();
    const int warningCount = index.data(FolderStatusModel::WarningCountRole).toInt();
    const bool syncOngoing = index.data(FolderStatusModel::SyncRunningRole).toBool();
    const bool syncEnabled = index.data(FolderStatusModel::AccountConnectedRole).toBool();
    // The note of files left waiting takes the place of the sync mode's
    // line, so the row keeps its height whether or not a note is there.
    const auto waitingText = index.data(FolderStatusModel::WaitingMessageRole).toString();
    const auto syncText = waitingText.isEmpty() ? index.data(FolderStatusModel::SyncModeTextRole).toString() : waitingText;
    // Either text alone switches the row to the progress bar. The item text counts here although
    // it is not drawn.
    const bool showProgress = !overallString.isEmpty() || !itemString.isEmpty();

    // The rectangles below are laid out as for left to right and mirrored within the row by
    // visualRect at the moment of drawing. Mirroring one earlier would spoil those derived from
    // it.
    QRect iconRect = option.rect;
    QRect aliasRect = option.rect;

    iconRect.setLeft(option.rect.left() + aliasMargin);
    iconRect.setTop(iconRect.top() + aliasMargin);

    // Three text lines: the title, then two in the base font.
    aliasRect.setTop(aliasRect.top() + aliasMargin);
    aliasRect.setBottom(aliasRect.top() + aliasFm.height());
    aliasRect.setRight(aliasRect.right() - aliasMargin);

    QRect remotePathRect = aliasRect;
    remotePathRect.setTop(aliasRect.bottom() + margin);
    remotePathRect.setBottom(remotePathRect.top() + subFm.height());

    QRect localPathRect = remotePathRect;
    localPathRect.setTop(remotePathRect.bottom() + margin);
    localPathRect.setBottom(localPathRect.top() + subFm.height());

    // The icon is a square reaching from the top of the title to the bottom of the third line. Its
    // width follows from that height, so the texts can get their left edge only after all three
    // lines are placed.
    iconRect.setBottom(localPathRect.bottom());
    iconRect.setWidth(iconRect.height());

    const int nextToIcon = iconRect.right() + aliasMargin;
    aliasRect.setLeft(nextToIcon);
    localPathRect.setLeft(nextToIcon);
    remotePathRect.setLeft(nextToIcon);

    const int iconSize = iconRect.width();

    // Already mirrored, unlike the other rectangles here; further down its width keeps the
    // progress bar clear of the button.
    const QRect optionsButtonVisualRect = moreButtonRect(option.rect, option.direction);

    // The icon is greyed while the account is not connected, and the warning badge follows it.
    const QIcon::Mode iconMode = syncEnabled ? QIcon::Normal : QIcon::Disabled;
    const QPixmap pm = statusIcon.pixmap(iconSize, iconSize, iconMode);
    painter->drawPixmap(QStyle::visualRect(option.direction, option.rect, iconRect).left(), iconRect.top(), pm);

    // A badge on the icon while a run with warnings goes on.
    if (warningCount > 0 && syncOngoing) {
        // The badge sits in the lower leading corner of the icon: with the icon's bottom at 70 it
        // covers 53 to 68. It is placed against the unmirrored icon and mirrored afterwards, which
        // keeps it on the icon in both directions.
        QRect warnRect;
        warnRect.setLeft(iconRect.left());
        warnRect.setTop(iconRect.bottom() - 17);
        warnRect.setWidth(16);
        warnRect.setHeight(16);

        const QIcon warnIcon(QStringLiteral(":/client/theme/warning"));
        const QPixmap warnPm = warnIcon.pixmap(16, 16, iconMode);
        warnRect = QStyle::visualRect(option.direction, option.rect, warnRect);
        painter->drawPixmap(QPoint(warnRect.left(), warnRect.top()), warnPm);
    }

    auto palette = option.palette;
    // Disabled is tested first, so a disabled row in an inactive window still gets the disabled
    // colours. A selected row takes the highlighted text colour to stand out from the selection
    // behind it.
    QPalette::ColorGroup cg = QPalette::Active;
    if (!(option.state & QStyle::State_Enabled))
        cg = QPalette::Disabled;
    else if (!(option.state & QStyle::State_Active))
        cg = QPalette::Inactive;
    painter->setPen(palette.color(cg, option.state & QStyle::State_Selected ? QPalette::HighlightedText : QPalette::Text));

    const QString elidedAlias = aliasFm.elidedText(aliasText, Qt::ElideRight, aliasRect.width());
    painter->setFont(aliasFont);
    painter->drawText(QStyle::visualRect(option.direction, option.rect, aliasRect), Qt::AlignLeft, elidedAlias);

    if (!showProgress) {
        painter->setFont(subFont);
        // A long file name gives way in the middle: the note's end says what
        // it is about.
        const QString elidedRemotePathText =
            subFm.elidedText(syncText, waitingText.isEmpty() ? Qt::ElideRight : Qt::ElideMiddle, remotePathRect.width());
        painter->drawText(QStyle::visualRect(option.direction, option.rect, remotePathRect), Qt::AlignLeft,
            elidedRemotePathText);

        const QString elidedPathText = subFm.elidedText(pathText, Qt::ElideMiddle, localPathRect.width());
        painter->drawText(QStyle::visualRect(option.direction, option.rect, localPathRect), Qt::AlignLeft,
            elidedPathText);
    }

    // Where the first message box starts, counted from the row's top the same as folderBaseHeight:
    // with lines of 20 and 16 the title ends at 30, the second line at 50, the third at 70, and
    // the margin makes 74.
    int h = iconRect.bottom() + margin;

    // One box per message list, below the icon.
    const int textWidth = messageTextWidth(option.rect.width(), subFm, aliasFm);
    // Draws one box at h and moves h below it, so the order of the calls is the order on screen.
    // The colour fills the box; the text is white.
    const auto drawTextBox = [&](const QStringList &texts, const QColor &color) {
        QRect rt = localPathRect;
        rt.setLeft(iconRect.left());
        rt.setTop(h);
        rt.setHeight(messageLineCount(texts, errorFont, textWidth) * subFm.height() + 2 * margin);
        rt.setRight(option.rect.right() - margin);

        painter->save();
        painter->setBrush(color);
        painter->setPen(QColor(0xaa, 0xaa, 0xaa));
        painter->drawRoundedRect(QStyle::visualRect(option.direction, option.rect, rt), 4, 4);
        painter->setPen(Qt::white);
        painter->setFont(errorFont);
        // This width equals textWidth, the one the lines were broken for, so wrapped lines fit.
        // Eliding matters for a message that was left as one line for want of width.
        QRect textRect(rt.left() + margin, rt.top() + margin, rt.width() - 2 * margin, subFm.height());

        for (const QString &eText : texts) {
            for (const QString &line : messageLines(eText, errorFont, textWidth)) {
                painter->drawText(QStyle::visualRect(option.direction, option.rect, textRect), Qt::AlignLeft,
                    subFm.elidedText(line, Qt::ElideRight, textRect.width()));
                // Steps by the same line height that the box's height was counted in, also from
                // one message to the next.
                textRect.translate(0, textRect.height());
            }
        }
        painter->restore();

        h = rt.bottom() + margin;
    };

    // Empty lists are skipped as in sizeHint, which reserved no height for them.
    if (!conflictTexts.isEmpty())
        drawTextBox(conflictTexts, QColor(0xba, 0xba, 0x4d));
    if (!errorTexts.isEmpty())
        drawTextBox(errorTexts, QColor(0xbb, 0x4d, 0x4d));
    if (!infoTexts.isEmpty())
        drawTextBox(infoTexts, QColor(0x4d, 0x4d, 0xba));

    // The progress bar and its text take the place of the two lines.
    if (showProgress) {
        const int fileNameTextHeight = subFm.boundingRect(tr("File")).height();
        constexpr int barHeight = 7;
        // The bar runs from beside the icon to before the options button. With a row ending at
        // 399, margins of 10 and 4, a button 24 wide and the text starting at 80, this gives 399 -
        // 10 - 24 - 80 = 285, and the bar is 285 - 8 = 277 wide.
        const int overallWidth = option.rect.right() - aliasMargin - optionsButtonVisualRect.width() - nextToIcon;

        painter->save();

        const QRect pBRect(nextToIcon, remotePathRect.top(), overallWidth - 2 * margin, barHeight);

        QStyleOptionProgressBar pBarOpt;
        pBarOpt.state = option.state | QStyle::State_Horizontal;
        pBarOpt.minimum = 0;
        pBarOpt.maximum = 100;
        pBarOpt.progress = overallPercent;
        pBarOpt.orientation = Qt::Horizontal;
        pBarOpt.rect = QStyle::visualRect(option.direction, option.rect, pBRect);
        QApplication::style()->drawControl(QStyle::CE_ProgressBar, &pBarOpt, painter, option.widget);

        // The overall text below the bar; the item text is the row's tool tip.
        QRect overallProgressRect;
        // Top comes before height and left before width, because setHeight and setWidth measure
        // from the edge set last.
        overallProgressRect.setTop(pBRect.bottom() + margin);
        overallProgressRect.setHeight(fileNameTextHeight);
        overallProgressRect.setLeft(pBRect.left());
        overallProgressRect.setWidth(pBRect.width());
        painter->setFont(progressFont);

        painter->drawText(QStyle::visualRect(option.direction, option.rect, overallProgressRect),
            Qt::AlignLeft | Qt::AlignVCenter, overallString);

        painter->restore();
    }

    // Gives back the painter's pen and font, so neither carries over to the next row.
    painter->restore();

    {
        QStyleOptionToolButton btnOpt;
        btnOpt.state = option.state;
        // Without the row's selection and focus the button keeps its plain look on a selected row.
        btnOpt.state &= ~(QStyle::State_Selected | QStyle::State_HasFocus);
        btnOpt.state |= QStyle::State_Raised;
        btnOpt.arrowType = Qt::NoArrow;
        btnOpt.subControls = QStyle::SC_ToolButton;
        btnOpt.rect = optionsButtonVisualRect;
        btnOpt.icon = _moreIcon;
        const int e = QApplication::style()->pixelMetric(QStyle::PM_ButtonIconSize);
        btnOpt.iconSize = QSize(e, e);
        QApplication::style()->drawComplexControl(QStyle::CC_ToolButton, &btnOpt, painter);
    }
}

// Follows which row the mouse is held on, for the sunken look of the add button, and leaves the
// event itself to the base class.
bool FolderStatusDelegate::editorEvent(QEvent *event, QAbstractItemModel *model, const QStyleOptionViewItem &option,
    const QModelIndex &index)
{
    switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseMove:
        if (const auto *view = qobject_cast<const QAbstractItemView *>(option.widget)) {
            const auto *me = static_cast<QMouseEvent *>(event);
            QModelIndex pressedIndex;
            // A move with no button held leaves the index invalid, which also clears a press whose
            // release never arrived here.
            if (me->buttons())
                pressedIndex = view->indexAt(me->pos());
            // Repaints only on a change, since moves come in quick succession. The whole viewport
            // is updated because the row left and the row entered may both look different.
            if (_pressedIndex != pressedIndex) {
                _pressedIndex = pressedIndex;
                view->viewport()->update();
            }
        }
        break;
    case QEvent::MouseButtonRelease:
        _pressedIndex = QModelIndex();
        break;
    default:
        break;
    }
    // The tracking does not use the event up: the base class still handles it, and its answer goes
    // back to the view.
    return QStyledItemDelegate::editorEvent(event, model, option, index);
}

} // namespace VYC
