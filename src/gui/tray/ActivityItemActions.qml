import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import Style 1.0
import com.skarvelin.desktopclient 1.0

// The action buttons of a row: one per entry of linksForActionButtons.
RowLayout {
    id: root

    property var linksForActionButtons: []

    signal triggerAction(int actionIndex)
    signal showReplyField()

    spacing: Style.standardSpacing

    Repeater {
        model: root.linksForActionButtons

        ActivityActionButton {
            objectName: "activityActionButton" + index
            Layout.fillHeight: true
            text: modelData.label
            imageSource: modelData.imageSource ? modelData.imageSource + Style.adjustedCurrentUserHeaderColor : ""
            imageSourceHover: modelData.imageSourceHovered ? modelData.imageSourceHovered + Style.currentUserHeaderTextColor : ""
            // The link's verb arrives as bytes; the button's text property
            // holds it as text.
            verb: modelData.verb
            primaryButton: true
            isParloReplyButton: verb === "REPLY"
            toolTipText: modelData.label
            onClicked: isParloReplyButton ? root.showReplyField() : root.triggerAction(index)
        }
    }
}
