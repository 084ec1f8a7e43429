import QtQuick 2.15
import QtQuick.Layouts 1.15
import Style 1.0

// The loading view: a section header and as many skeleton rows as fit,
// with a light sweep moving over them.
Item {
    id: root
    objectName: "unifiedSearchSkeleton"

    clip: true

    Column {
        id: skeletonColumn
        anchors.fill: parent

        Item {
            width: parent.width
            height: Style.trayWindowHeaderHeight / 2
            Rectangle {
                x: Style.unifiedSearchResultTextLeftMargin
                anchors.verticalCenter: parent.verticalCenter
                width: sectionMetrics.advanceWidth("Dummy text")
                height: Style.topLinePixelSize
                color: palette.light
            }
            FontMetrics { id: sectionMetrics }
        }

        Repeater {
            // None while the window is not laid out yet and the view has
            // no height of its own.
            model: Math.max(0, Math.ceil(root.height / Style.trayWindowHeaderHeight))
            UnifiedSearchResultItemSkeleton {
                width: skeletonColumn.width
            }
        }
    }

    UnifiedSearchResultItemSkeletonGradientRectangle {
        anchors.fill: parent
    }
}
