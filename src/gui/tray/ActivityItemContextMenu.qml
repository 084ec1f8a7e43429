import QtQuick 2.15
import QtQuick.Controls 2.15
import Style 1.0

// The further actions of a row, by label, as wide as the widest entry.
AutoSizingMenu {
    id: root

    property var linksContextMenu: []

    signal menuEntryTriggered(int index)

    Repeater {
        model: root.linksContextMenu

        MenuItem {
            id: entry
            text: modelData.label
            // The labels come from the server: shown as plain text.
            contentItem: EnforcedPlainTextLabel {
                text: entry.text
                font: entry.font
                elide: Text.ElideRight
                verticalAlignment: Text.AlignVCenter
            }
            onTriggered: root.menuEntryTriggered(modelData.actionIndex)
        }
    }
}
