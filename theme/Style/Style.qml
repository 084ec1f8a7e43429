pragma Singleton

import QtQuick 2.15
import com.skarvelin.desktopclient 1.0

// Sizes, colours and fonts of every QML window of the program.
QtObject {
    readonly property FontMetrics fontMetrics: FontMetrics {}
    readonly property int pixelSize: fontMetrics.font.pixelSize > 0 ? fontMetrics.font.pixelSize
                                                                     : Math.round(fontMetrics.font.pointSize * 96 / 72)
    readonly property bool darkMode: Theme.darkMode
    // The application's palette, as the theme's systemPalette reads it.
    readonly property SystemPalette systemPalette: SystemPalette { colorGroup: SystemPalette.Active }

    // Scales a size with the default font: up to twice at 100 pixels.
    function variableSize(size) {
        return size * (1 + Math.min(pixelSize / 100, 1));
    }

    // Colours
    readonly property color zvBlue: Theme.wizardHeaderBackgroundColor
    readonly property color zvTextColor: systemPalette.windowText
    readonly property color zvTextBrightColor: "white"
    // Quieter text (ages, details, names under titles, unselected tabs):
    // grey, as dark (or, in dark mode, as light) as it must be to read on
    // the windows' background and on a hovered row.
    readonly property color zvSecondaryTextColor: readableShadeOf("#808080", lightHover)
    readonly property color backgroundColor: systemPalette.base
    readonly property color buttonBackgroundColor: systemPalette.button
    readonly property color lightHover: darkMode ? Qt.lighter(backgroundColor, 2) : Qt.darker(backgroundColor, 1.05)
    readonly property color darkerHover: darkMode ? Qt.lighter(backgroundColor, 2.35) : Qt.darker(backgroundColor, 1.25)
    readonly property color menuBorder: darkMode ? Qt.lighter(backgroundColor, 2.5) : Qt.darker(backgroundColor, 1.5)
    readonly property color positiveColor: Qt.rgba(0.38, 0.74, 0.38, 1)
    readonly property color currentUserHeaderColor: UserModel.currentUser ? UserModel.currentUser.headerColor : zvBlue
    // Without a user the header is zvBlue, the wizard header's colour: its
    // text takes the wizard header's title colour.
    readonly property color currentUserHeaderTextColor: UserModel.currentUser ? UserModel.currentUser.headerTextColor
                                                                              : Theme.wizardHeaderTitleColor
    readonly property color adjustedCurrentUserHeaderColor: darkMode ? Qt.lighter(currentUserHeaderColor, 2)
                                                                     : Qt.darker(currentUserHeaderColor, 1.5)
    readonly property color errorBoxBackgroundColor: Qt.rgba(0.89, 0.18, 0.18, 1)
    // Text of a destructive action on the background, and the fill such a
    // button takes under bright text.
    readonly property color errorTextColor: readableShadeOf(errorBoxBackgroundColor, lightHover)
    readonly property color errorFillColor: readableFill(errorBoxBackgroundColor, zvTextBrightColor)
    readonly property int errorBoxStripeWidth: 4

    // Readability: the contrast a colour keeps against what it is drawn on.
    readonly property real minimumContrast: 4.5

    // The relative luminance of an opaque colour (a colour value or a name),
    // 0 (black) to 1 (white).
    function luminance(colour) {
        const linear = function(channel) {
            return channel <= 0.03928 ? channel / 12.92 : Math.pow((channel + 0.055) / 1.055, 2.4);
        };
        const c = Qt.tint(colour, "transparent"); // a colour value, also for a name
        return 0.2126 * linear(c.r) + 0.7152 * linear(c.g) + 0.0722 * linear(c.b);
    }

    // The contrast ratio of two opaque colours, 1 (the same) to 21 (black
    // on white).
    function contrastRatio(first, second) {
        const a = luminance(first);
        const b = luminance(second);
        return (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05);
    }

    // The first of the colours that reads on the background, else the
    // text colour.
    function readableOn(background, colours) {
        for (let i = 0; i < colours.length; ++i) {
            if (contrastRatio(colours[i], background) >= minimumContrast)
                return colours[i];
        }
        return zvTextColor;
    }

    // The colour a translucent fill shows over an opaque backdrop.
    function over(colour, opacity, backdrop) {
        const c = Qt.tint(colour, "transparent");
        return Qt.tint(backdrop, Qt.rgba(c.r, c.g, c.b, c.a * opacity));
    }

    // One rule for text and what it is drawn on, in every state of a
    // control (at rest, hovered, pressed, done, disabled): the colour
    // wanted, or the nearest shade of it that reads.

    // A shade of the colour moved toward black or white by share (0 to 1).
    function shadeToward(colour, extreme, share) {
        const c = Qt.tint(colour, "transparent");
        const e = Qt.tint(extreme, "transparent");
        return Qt.rgba(c.r + (e.r - c.r) * share, c.g + (e.g - c.g) * share, c.b + (e.b - c.b) * share, 1);
    }

    // Text (or an icon) in that colour on the background: the colour, else
    // the first shade of it toward black (on a light background) or white
    // (on a dark one) that reads.
    function readableShadeOf(colour, background) {
        const extreme = luminance(background) > 0.18 ? "black" : "white";
        for (let step = 0; step <= 20; ++step) {
            const shade = shadeToward(colour, extreme, step / 20);
            if (contrastRatio(shade, background) >= minimumContrast)
                return shade;
        }
        return extreme;
    }

    // A fill under text of that colour: the fill, else the first shade of
    // it away from the text that the text reads on.
    function readableFill(fill, text) {
        const extreme = luminance(text) > luminance(fill) ? "black" : "white";
        for (let step = 0; step <= 20; ++step) {
            const shade = shadeToward(fill, extreme, step / 20);
            if (contrastRatio(text, shade) >= minimumContrast)
                return shade;
        }
        return extreme;
    }

    // The fill of a hovered or pressed button: its fill at rest moved a
    // little away from its text, so that it shows the change and the text
    // reads on it at least as well as at rest.
    function hoveredFill(fill, text) {
        const extreme = luminance(text) > luminance(fill) ? "black" : "white";
        return readableFill(shadeToward(fill, extreme, 0.15), text);
    }

    // The accent of links, accented buttons, selected tabs, focused fields
    // and progress, drawn on the windows' background. It is the brand's
    // zvBlue, unless that does not stand out from the background (a brand
    // may make it the window colour itself): then the account's header
    // colour, then the brand's header title colour.
    readonly property color accentColor: readableOn(backgroundColor,
                                                    [zvBlue, currentUserHeaderColor, Theme.wizardHeaderTitleColor])
    // Text and icons drawn on the accent.
    readonly property color accentTextColor: readableOn(accentColor, [zvTextBrightColor, backgroundColor])

    // Fonts, in pixels so that they compare across platforms
    readonly property int topLinePixelSize: pixelSize
    readonly property int subLinePixelSize: topLinePixelSize - 2

    // Window (fractions are rounded to whole pixels)
    property int trayWindowWidth: Math.round(variableSize(400))
    property int trayWindowHeight: Math.round(variableSize(510))
    property int trayWindowRadius: 10
    property int trayWindowBorderWidth: Math.round(variableSize(1))
    property int trayWindowHeaderHeight: Math.round(variableSize(60))
    property int trayHorizontalMargin: 10
    property int trayModalWidth: 380
    property int trayModalHeight: 490
    property int trayListItemIconSize: accountAvatarSize
    property int trayDrawerMargin: trayWindowHeaderHeight
    property real thumbnailImageSizeReduction: 0.2

    property int standardSpacing: trayHorizontalMargin
    property int smallSpacing: 5
    property int extraSmallSpacing: 2

    // Buttons
    property int iconButtonWidth: 36
    property int standardPrimaryButtonHeight: 40
    readonly property int smallIconSize: 16
    property int minActivityHeight: Math.round(variableSize(32))
    property int currentAccountButtonWidth: 220
    property int currentAccountButtonRadius: 2
    property int currentAccountLabelWidth: 128
    property int normalBorderWidth: 1
    property int thickBorderWidth: 2
    property int veryRoundedButtonRadius: 100
    property int mediumRoundedButtonRadius: 8
    property int slightlyRoundedButtonRadius: 5
    property real hoverOpacity: 0.7

    // Account header
    property url stateOnlineImageSource: Theme.stateOnlineImageSource
    property url stateOfflineImageSource: Theme.stateOfflineImageSource
    property int accountAvatarSize: trayWindowHeaderHeight - 16
    property int accountAvatarStateIndicatorSize: 16
    property int folderStateIndicatorSize: 16
    property int accountLabelWidth: 128
    property int accountDropDownCaretSize: 20
    property int accountDropDownCaretMargin: 8
    property int addAccountButtonHeight: 50
    property int headerButtonIconSize: 32
    property int userStatusEmojiSize: 8
    property int userStatusSpacing: trayHorizontalMargin
    property int userStatusAnchorsMargin: 2
    property int accountServerAnchorsMargin: 10
    property int accountLabelsSpacing: 4
    property int accountLabelsAnchorsMargin: 7
    property int accountLabelsLayoutMargin: 12
    property int accountLabelsLayoutTopMargin: 10

    // Activities and calls
    property int dismissButtonSize: 26
    property int minimumActivityItemHeight: 24
    property int activityLabelBaseWidth: 240
    property int parloReplyTextFieldPreferredHeight: 34
    property int parloReplyTextFieldPreferredWidth: 250
    property int activityItemActionPrimaryButtonMinWidth: 100
    property int activityItemActionSecondaryButtonMinWidth: 80
    property int callNotificationPrimaryButtonMinWidth: 100
    property int callNotificationPrimaryButtonMinHeight: 40
    property int roundButtonBackgroundVerticalMargins: 10
    property int roundedButtonBackgroundVerticalMargins: 5

    property bool hoverEffectsEnabled: true

    // Unified search
    readonly property int unifiedSearchItemHeight: trayWindowHeaderHeight
    readonly property int unifiedSearchResultTextLeftMargin: 18
    readonly property int unifiedSearchResultTextRightMargin: 16
    readonly property int unifiedSearchResultIconWidth: Math.round(trayListItemIconSize * (1 - thumbnailImageSizeReduction))
    readonly property int unifiedSearchResultSmallIconWidth: Math.round(trayListItemIconSize * (1 - 2 * thumbnailImageSizeReduction))
    readonly property int unifiedSearchResultIconLeftMargin: 12
    readonly property int unifiedSearchResultTitleFontSize: topLinePixelSize
    readonly property int unifiedSearchResultSublineFontSize: subLinePixelSize
    readonly property int unifiedSearchResultSectionItemLeftPadding: 16
    readonly property int unifiedSearchResultSectionItemVerticalPadding: 8
    readonly property int unifiedSearchResultNothingFoundHorizontalMargin: 10

    // Radio buttons
    readonly property int radioButtonCustomMarginLeftInner: 4
    readonly property int radioButtonCustomMarginLeftOuter: 5
    readonly property int radioButtonCustomRadius: 9
    readonly property int radioButtonIndicatorSize: 16

    // Resolve-conflicts dialog
    readonly property int bigFontPixelSizeResolveConflictsDialog: 20
    readonly property int fontPixelSizeResolveConflictsDialog: 15
    readonly property int minimumWidthResolveConflictsDialog: 600
    readonly property int minimumHeightResolveConflictsDialog: 800

    // Tray folder menu and menus
    readonly property real smallIconScaleFactor: 0.6
    readonly property real trayFolderListButtonWidthScaleFactor: 1.75
    readonly property int trayFolderStatusIndicatorSizeOffset: 2
    readonly property real trayFolderStatusIndicatorRadiusFactor: 0.5
    readonly property real trayFolderStatusIndicatorMouseHoverOpacityFactor: 0.2
    readonly property real trayWindowMenuWidthFactor: 0.35
    readonly property int trayWindowMenuOffsetX: -2
    readonly property int trayWindowMenuOffsetY: 2
    readonly property int trayWindowMenuEntriesMargin: 6

    // Animations (ms)
    readonly property int shortAnimationDuration: 200
    readonly property int veryLongAnimationDuration: 3000
}
