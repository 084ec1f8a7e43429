import QtQuick 2.15
import QtQuick.Controls 2.15
import Style 1.0
import "tray"

// The clear-after box: a combo box over a list of maps with a "display"
// key, drawn in the tray's colours.
ComboBox {
    id: clearComboBox

    padding: Style.smallSpacing
    leftPadding: Style.smallSpacing + leftInset
    rightPadding: Style.smallSpacing + rightInset
    topPadding: Style.smallSpacing + topInset
    bottomPadding: Style.smallSpacing + bottomInset

    background: Rectangle {
        radius: Style.slightlyRoundedButtonRadius
        color: palette.button
        opacity: clearComboBox.hovered ? Style.hoverOpacity : 1.0
    }

    contentItem: EnforcedPlainTextLabel {
        leftPadding: 0
        rightPadding: clearComboBox.indicator.width + clearComboBox.spacing
        text: clearComboBox.displayText
        elide: Text.ElideRight
        verticalAlignment: Text.AlignVCenter
        maximumLineCount: 1
    }

    indicator: Image {
        x: clearComboBox.width - width - clearComboBox.rightPadding
        y: clearComboBox.topPadding + (clearComboBox.availableHeight - height) / 2
        width: Style.accountDropDownCaretSize
        height: width
        source: "image://svgimage-custom-color/caret-down.svg/" + palette.windowText
        sourceSize.width: width
        sourceSize.height: height
        Accessible.role: Accessible.PopupMenu
        Accessible.name: qsTr("Clear status message menu")
    }

    popup: Popup {
        y: clearComboBox.height - Style.normalBorderWidth
        width: clearComboBox.width
        implicitHeight: contentItem.implicitHeight
        padding: Style.normalBorderWidth

        contentItem: ListView {
            clip: true
            implicitHeight: contentHeight
            model: clearComboBox.popup.visible ? clearComboBox.delegateModel : null
            currentIndex: clearComboBox.highlightedIndex
            ScrollIndicator.vertical: ScrollIndicator {}
        }

        background: Rectangle {
            color: palette.toolTipBase
            border.color: palette.dark
            radius: Style.slightlyRoundedButtonRadius
        }
    }

    delegate: ItemDelegate {
        id: clearStageDelegate
        objectName: "clearStageEntry" + index
        width: clearComboBox.width
        highlighted: clearComboBox.highlightedIndex === index
        contentItem: EnforcedPlainTextLabel {
            text: modelData.display
            elide: Text.ElideRight
            verticalAlignment: Text.AlignVCenter
        }
    }
}
