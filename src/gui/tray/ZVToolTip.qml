import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Window 2.15
import Style 1.0

// A tool tip kept whole inside its window: never wider than the window
// (a long text wraps), and moved in from the window's edges by the margins,
// so that its frame shows on every side even beside the window's edge.
ToolTip {
    id: toolTip

    readonly property real windowWidth: parent && parent.Window.window ? parent.Window.width : 0

    delay: Qt.styleHints.mousePressAndHoldInterval
    margins: Style.smallSpacing
    width: windowWidth > 0 ? Math.min(implicitWidth, windowWidth - leftMargin - rightMargin) : implicitWidth

    contentItem: EnforcedPlainTextLabel {
        objectName: "toolTipText"
        text: toolTip.text
        wrapMode: Text.Wrap
        color: toolTip.palette.toolTipText
    }
}
