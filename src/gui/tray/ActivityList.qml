import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import QtQuick.Window 2.15
import org.kde.kirigami 2.19 as Kirigami
import Style 1.0
import com.skarvelin.desktopclient 1.0

// The activity list of an account (or of one file): the model's rows in
// the sorted view's order. Calls back into the model always carry the row of
// the model itself, never the row of the sorted view.
ScrollView {
    id: controlRoot

    property alias model: sortedActivityList.sourceModel
    property bool isFileActivityList: false
    property int iconSize: Style.trayListItemIconSize
    property int delegateHorizontalPadding: 0

    signal openFile(string filePath)
    signal activityItemClicked(int index)

    contentWidth: availableWidth
    padding: 0
    focus: false
    ScrollBar.horizontal.policy: ScrollBar.AlwaysOff

    Accessible.role: Accessible.List
    Accessible.name: qsTr("Activity list")

    ListView {
        id: activityList
        objectName: "activityListView"

        // Inside the list, so that the scroll view keeps the list as its
        // own flickable rather than wrapping both in one of its own.
        Kirigami.WheelHandler {
            target: activityList
        }

        // A row's age ("5 minutes ago") is told when the row is drawn. While
        // the list's window is shown the ages are told again once a minute,
        // and at once when it is shown again, so they never stand still at
        // "now". (Inside the list for the same reason as the handler above.)
        Timer {
            objectName: "activityAgeTimer"
            interval: 60000
            repeat: true
            triggeredOnStart: true
            running: controlRoot.visible && controlRoot.Window.window !== null && controlRoot.Window.window.visible
            onTriggered: {
                if (controlRoot.model)
                    controlRoot.model.refreshAges();
            }
        }

        keyNavigationEnabled: true
        clip: true
        spacing: 0
        currentIndex: -1
        interactive: true

        highlight: Rectangle {
            id: activityHover
            anchors.fill: activityList.currentItem
            color: palette.highlight
            radius: Style.mediumRoundedButtonRadius
            visible: activityList.activeFocus
        }
        highlightFollowsCurrentItem: true
        highlightMoveDuration: 0
        highlightResizeDuration: 0
        highlightRangeMode: ListView.ApplyRange
        preferredHighlightBegin: 0
        preferredHighlightEnd: controlRoot.height

        model: SortedActivityListModel {
            id: sortedActivityList
        }

        // The row under the pointer is current only while it is under the
        // pointer: when rows come or go, the current row would move with
        // them and the list would scroll after it, away from what is shown
        // (during a sync, twice a second). The row then under the pointer
        // becomes current again. A row made current from the keyboard
        // stays current.
        // Any change of the current row clears it; the hover handler sets
        // it again after making its row current.
        property bool currentFromHover: false
        onCurrentIndexChanged: currentFromHover = false
        function forgetHoveredCurrent() {
            if (currentFromHover)
                currentIndex = -1;
        }
        Connections {
            target: sortedActivityList
            function onRowsAboutToBeInserted() { activityList.forgetHoveredCurrent(); }
            function onRowsAboutToBeRemoved() { activityList.forgetHoveredCurrent(); }
            function onLayoutAboutToBeChanged() { activityList.forgetHoveredCurrent(); }
            function onModelAboutToBeReset() { activityList.forgetHoveredCurrent(); }
        }

        delegate: ActivityItem {
            objectName: "activityItem" + index
            width: activityList.width
            leftPadding: controlRoot.delegateHorizontalPadding
            rightPadding: controlRoot.delegateHorizontalPadding
            isFileActivityList: controlRoot.isFileActivityList
            iconSize: controlRoot.iconSize
            flickable: activityList
            onHoveredChanged: {
                // A reply being typed keeps the keyboard: a row the pointer
                // passes over meanwhile does not become current (the view
                // gives its current row the focus).
                const focused = activityList.Window.activeFocusItem;
                if (hovered && !(focused && focused.objectName === "parloReplyTextField")) {
                    // Becomes current without scrolling the list.
                    activityList.preferredHighlightBegin = -activityList.height;
                    activityList.preferredHighlightEnd = 2 * activityList.height;
                    activityList.currentIndex = index;
                    activityList.currentFromHover = true;
                    activityList.preferredHighlightBegin = 0;
                    activityList.preferredHighlightEnd = controlRoot.height;
                    forceActiveFocus();
                }
            }
            onClicked: {
                if (model.isCurrentUserFileActivity && model.openablePath) {
                    controlRoot.openFile("file://" + model.openablePath);
                } else {
                    controlRoot.activityItemClicked(model.activityIndex);
                }
            }
        }

        Column {
            id: placeholderColumn
            objectName: "noActivitiesPlaceholder"
            width: parent.width * 0.8
            anchors.centerIn: parent
            visible: activityList.count === 0
            spacing: Style.standardSpacing

            Image {
                objectName: "noActivitiesPicture"
                width: parent.width
                height: width / 2
                fillMode: Image.PreserveAspectFit
                source: "image://svgimage-custom-color/activity.svg/" + palette.midlight
                // Drawn from a picture of the size shown, not scaled up from
                // the small one the file names: square, as the drawing is.
                sourceSize.width: height
                sourceSize.height: height
            }

            EnforcedPlainTextLabel {
                width: parent.width
                text: qsTr("No activities yet")
                font.bold: true
                wrapMode: Text.Wrap
                horizontalAlignment: Text.AlignHCenter
            }
        }
    }
}
