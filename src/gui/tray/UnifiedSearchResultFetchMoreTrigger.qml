import QtQuick 2.15
import QtQuick.Controls 2.15
import Style 1.0

// A provider's "Load more results" row, busy while its next page comes.
Item {
    id: unifiedSearchResultItemFetchMore

    property bool isFetchMoreInProgress: false
    property bool isWithinViewPort: false

    EnforcedPlainTextLabel {
        anchors.fill: parent
        text: qsTr("Load more results")
        visible: !unifiedSearchResultItemFetchMore.isFetchMoreInProgress
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        font.pixelSize: Style.topLinePixelSize
    }

    ZVBusyIndicator {
        anchors.centerIn: parent
        width: parent.height * 0.7
        height: width
        padding: 0
        imageSourceSizeWidth: width
        imageSourceSizeHeight: height
        visible: unifiedSearchResultItemFetchMore.isFetchMoreInProgress && unifiedSearchResultItemFetchMore.isWithinViewPort
        running: visible
    }
}
