import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import Style 1.0
import com.skarvelin.desktopclient 1.0
import "../tray"

// One file's details: a header with icon, name, size and age, lock and
// tags, and the tabs with its activity and its shares.
Page {
    id: root

    signal closeButtonClicked

    property var accountState: null
    property string localPath: ""
    property int intendedPadding: Style.standardSpacing * 2
    property int iconSize: 32
    property StackView rootStackView: StackView {}
    property bool showCloseButton: false
    property bool backgroundsVisible: true
    property FileDetails fileDetails: FileDetails {
        localPath: root.localPath
    }

    // Every new file brings a new tag model: each shows three tags at most.
    function limitTags() {
        if (root.fileDetails && root.fileDetails.fileTagModel)
            root.fileDetails.fileTagModel.maxTags = 3;
    }

    Connections {
        target: root.fileDetails
        function onFileTagModelChanged() { root.limitTags(); }
    }

    Connections {
        target: Systray
        function onShowFileDetailsPage(fileLocalPath, page) {
            if (!root.fileDetails.sharingAvailable && page === Systray.FileDetailsPage.Sharing)
                return;
            if (fileLocalPath !== root.localPath)
                return;
            swipeView.currentIndex = page === Systray.FileDetailsPage.Sharing ? shareViewLoader.SwipeView.index
                                                                              : fileActivityView.SwipeView.index;
        }
    }

    topPadding: intendedPadding
    bottomPadding: intendedPadding
    // Its hosts size the page; a size from its contents would feed back
    // through the header, whose widths follow the page's.
    implicitWidth: 300
    implicitHeight: 300

    background: Rectangle {
        color: palette.window
        visible: root.backgroundsVisible
    }

    header: ColumnLayout {
        spacing: Style.standardSpacing

        GridLayout {
            id: headerGridLayout
            objectName: "fileDetailsHeader"

            readonly property bool showLockLine: root.fileDetails.lockExpireString !== ""
            readonly property bool showTagRow: root.fileDetails.fileTagModel && root.fileDetails.fileTagModel.totalTags > 0
            // The text column's width, from the page's own width, so that no
            // size here depends on the tags it limits.
            readonly property real textColumnWidth: root.width - 2 * root.intendedPadding - Style.trayListItemIconSize
                                                    - columnSpacing - (root.showCloseButton ? Style.iconButtonWidth + columnSpacing : 0)

            Layout.fillWidth: true
            Layout.topMargin: root.intendedPadding
            Layout.leftMargin: root.intendedPadding
            Layout.rightMargin: root.intendedPadding

            columns: root.showCloseButton ? 3 : 2
            rows: 2 + (showLockLine ? 1 : 0) + (showTagRow ? 1 : 0)
            columnSpacing: Style.standardSpacing
            rowSpacing: Style.smallSpacing / 2

            Image {
                id: fileIcon
                objectName: "fileDetailsIcon"
                Layout.rowSpan: headerGridLayout.rows
                Layout.preferredWidth: Style.trayListItemIconSize
                Layout.preferredHeight: Style.trayListItemIconSize
                Layout.alignment: Qt.AlignTop
                verticalAlignment: Image.AlignTop
                source: root.fileDetails.iconUrl
                sourceSize.width: Style.trayListItemIconSize
                sourceSize.height: Style.trayListItemIconSize
                fillMode: Image.PreserveAspectFit
            }

            EnforcedPlainTextLabel {
                objectName: "fileDetailsName"
                Layout.fillWidth: true
                text: root.fileDetails.name
                font.bold: true
                wrapMode: Text.Wrap
            }

            CustomButton {
                objectName: "fileDetailsCloseButton"
                Layout.preferredWidth: Style.iconButtonWidth
                Layout.preferredHeight: Style.iconButtonWidth
                Layout.rowSpan: headerGridLayout.rows
                Layout.alignment: Qt.AlignTop | Qt.AlignRight
                icon.source: "image://svgimage-custom-color/clear.svg/" + palette.buttonText
                icon.width: Style.smallIconSize
                icon.height: Style.smallIconSize
                toolTipText: qsTr("Dismiss")
                bgHoverOpacity: Style.hoverOpacity
                visible: root.showCloseButton
                enabled: visible
                onClicked: root.closeButtonClicked()
            }

            EnforcedPlainTextLabel {
                objectName: "fileDetailsDetailsLine"
                Layout.fillWidth: true
                text: `${root.fileDetails.sizeString} \u00B7 ${root.fileDetails.lastChangedString}`
                color: Style.zvSecondaryTextColor
                wrapMode: Text.Wrap
            }

            EnforcedPlainTextLabel {
                objectName: "fileDetailsLockLine"
                Layout.fillWidth: true
                text: root.fileDetails.lockExpireString
                color: Style.zvSecondaryTextColor
                wrapMode: Text.Wrap
                visible: headerGridLayout.showLockLine
            }

            Row {
                id: tagRow
                objectName: "fileDetailsTagRow"
                Layout.fillWidth: true
                // Its size comes from the page, never from the tags it holds.
                Layout.preferredWidth: 0
                spacing: Style.smallSpacing
                visible: headerGridLayout.showTagRow

                Repeater {
                    id: tagRepeater
                    readonly property int maxTags: 3

                    model: root.fileDetails.fileTagModel
                    delegate: FileTag {
                        id: tagLabel
                        objectName: "fileTag_" + index
                        readonly property real availableWidth: headerGridLayout.textColumnWidth - tagRow.spacing
                                                               - (overflowTag.visible ? overflowTag.implicitWidth : 0)
                        width: Math.min(fullText.advanceWidth + leftPadding + rightPadding,
                                        availableWidth / tagRepeater.maxTags - tagRow.spacing)

                        TextMetrics {
                            id: fullText
                            font: tagLabel.font
                            text: tagLabel.text
                        }
                        text: model.display
                    }

                    Component.onCompleted: root.limitTags()
                }

                FileTag {
                    id: overflowTag
                    objectName: "fileTagOverflow"
                    readonly property var tagModel: root.fileDetails.fileTagModel
                    visible: tagModel && tagModel.totalTags > tagModel.maxTags
                    text: tagModel ? "+" + (tagModel.totalTags - tagModel.maxTags) : ""

                    HoverHandler {
                        id: overflowHover
                    }

                    ZVToolTip {
                        objectName: "fileTagOverflowToolTip"
                        text: overflowTag.tagModel ? overflowTag.tagModel.overflowTagsString : ""
                        visible: overflowHover.hovered
                    }
                }
            }
        }

        TabBar {
            id: tabBar
            objectName: "fileDetailsTabBar"

            // From the page's width, not the bar's, which follows its tabs.
            readonly property real tabsWidth: root.width - 2 * root.intendedPadding
            Layout.fillWidth: true
            Layout.preferredWidth: 0
            Layout.leftMargin: root.intendedPadding
            Layout.rightMargin: root.intendedPadding
            padding: 0
            background: null
            currentIndex: swipeView.currentIndex

            ZVTabButton {
                id: activityTab
                objectName: "activityTab"
                svgCustomColorSource: "image://svgimage-custom-color/activity.svg"
                text: qsTr("Activity")
                width: sharingTab.visible ? tabBar.tabsWidth / 2 : tabBar.tabsWidth
                onClicked: swipeView.currentIndex = fileActivityView.SwipeView.index
            }

            ZVTabButton {
                id: sharingTab
                objectName: "sharingTab"
                svgCustomColorSource: "image://svgimage-custom-color/share.svg"
                text: qsTr("Sharing")
                visible: root.fileDetails.sharingAvailable
                // A hidden tab takes no space.
                width: visible ? tabBar.tabsWidth / 2 : 0
                onClicked: swipeView.currentIndex = shareViewLoader.SwipeView.index
            }
        }
    }

    SwipeView {
        id: swipeView
        objectName: "fileDetailsSwipeView"
        anchors.fill: parent
        clip: true
        // Without sharing there is nothing to swipe to.
        interactive: root.fileDetails.sharingAvailable

        FileActivityView {
            id: fileActivityView
            objectName: "fileActivityView"
            delegateHorizontalPadding: root.intendedPadding
            accountState: root.accountState
            localPath: root.localPath
            iconSize: root.iconSize
        }

        Loader {
            id: shareViewLoader
            objectName: "shareViewLoader"
            active: root.fileDetails.sharingAvailable
            sourceComponent: ShareView {
                id: shareView
                objectName: "shareView"
                accountState: root.accountState
                localPath: root.localPath
                fileDetails: root.fileDetails
                horizontalPadding: root.intendedPadding
                iconSize: root.iconSize
                rootStackView: root.rootStackView
                backgroundsVisible: root.backgroundsVisible
            }
        }
    }
}
