import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import Style 1.0
import com.skarvelin.desktopclient 1.0 as ZV
import "tray"

// Chooses one emoji: a bar of categories above a grid of emoji. A choice is
// reported by `chosen` and recorded in the history, the first tab.
ColumnLayout {
    id: picker

    signal chosen(string emoji)

    readonly property int cellSize: fontMetrics.height * 2
    // The colour emoji font first: the default face draws some emoji (the
    // faces) in outline; characters it lacks fall back as usual.
    readonly property string emojiFontFamily: "Noto Color Emoji"

    spacing: 0

    FontMetrics {
        id: fontMetrics
    }

    ZV.EmojiModel {
        id: emojiModel
    }

    ListView {
        id: headerLayout
        objectName: "emojiCategories"
        Layout.fillWidth: true
        implicitWidth: count * picker.cellSize
        implicitHeight: picker.cellSize
        orientation: ListView.Horizontal
        interactive: false

        model: emojiModel.emojiCategoriesModel

        delegate: ItemDelegate {
            id: headerDelegate
            objectName: "emojiCategory_" + model.label
            width: picker.cellSize
            height: headerLayout.height

            background: Rectangle {
                color: headerDelegate.hovered || headerDelegate.pressed || headerDelegate.ListView.isCurrentItem ? palette.highlight : "transparent"
                radius: Style.slightlyRoundedButtonRadius
            }

            contentItem: EnforcedPlainTextLabel {
                text: emoji
                font.family: picker.emojiFontFamily
                horizontalAlignment: Text.AlignHCenter
                verticalAlignment: Text.AlignVCenter
            }

            Rectangle {
                anchors.bottom: parent.bottom
                width: parent.width
                height: Style.thickBorderWidth
                visible: headerDelegate.ListView.isCurrentItem
                color: palette.dark
            }

            onClicked: {
                headerLayout.currentIndex = index;
                emojiModel.setCategory(label);
            }
        }
    }

    // A plain line has no palette of its own; this takes the one of the
    // controls around the picker.
    Control {
        id: separator
        Layout.fillWidth: true
        implicitHeight: Style.normalBorderWidth
        background: Rectangle {
            color: separator.palette.dark
        }
    }

    GridView {
        id: emojiView
        objectName: "emojiGrid"
        Layout.fillWidth: true
        Layout.fillHeight: true
        Layout.preferredHeight: fontMetrics.height * 8
        cellWidth: picker.cellSize
        cellHeight: picker.cellSize
        boundsBehavior: Flickable.DragOverBounds
        clip: true

        model: emojiModel.model

        delegate: ItemDelegate {
            id: emojiDelegate
            objectName: "emojiCell" + index
            width: picker.cellSize
            height: picker.cellSize

            background: Rectangle {
                color: emojiDelegate.hovered || emojiDelegate.pressed ? palette.highlight : "transparent"
                radius: Style.slightlyRoundedButtonRadius
            }

            contentItem: EnforcedPlainTextLabel {
                text: modelData === undefined ? "" : modelData.unicode
                font.family: picker.emojiFontFamily
                horizontalAlignment: Text.AlignHCenter
                verticalAlignment: Text.AlignVCenter
            }

            onClicked: {
                picker.chosen(modelData === undefined ? "" : modelData.unicode);
                emojiModel.emojiUsed(modelData);
            }
        }

        ScrollBar.vertical: ScrollBar {}

        EnforcedPlainTextLabel {
            objectName: "noRecentEmojis"
            width: parent.width * 0.8
            anchors.centerIn: parent
            text: qsTr("No recent emojis")
            color: palette.midlight
            wrapMode: Text.Wrap
            font.bold: true
            horizontalAlignment: Text.AlignHCenter
            visible: emojiView.count === 0
        }
    }
}
