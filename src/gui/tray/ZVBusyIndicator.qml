import QtQuick 2.15
import QtQuick.Controls 2.15
import Style 1.0

BusyIndicator {
    id: root
    property color color: palette.midlight
    property string imageSource: "image://svgimage-custom-color/change.svg/"
    property int imageSourceSizeWidth: 64
    property int imageSourceSizeHeight: 64

    contentItem: Image {
        id: contentImage
        horizontalAlignment: Image.AlignHCenter
        verticalAlignment: Image.AlignVCenter
        // The colour goes into the id only for the recolouring provider.
        source: root.imageSource.startsWith("image://svgimage-custom-color/") ? root.imageSource + root.color
                                                                               : root.imageSource
        sourceSize.width: root.imageSourceSizeWidth
        sourceSize.height: root.imageSourceSizeHeight
        fillMode: Image.PreserveAspectFit
        mipmap: true

        RotationAnimator {
            target: contentImage
            running: root.running
            onRunningChanged: contentImage.rotation = 0
            from: 0
            to: 360
            loops: Animation.Infinite
            duration: Style.veryLongAnimationDuration
        }
    }
}
