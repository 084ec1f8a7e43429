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
            text: modelData.label
            onTriggered: root.menuEntryTriggered(modelData.actionIndex)
        }
    }
}
