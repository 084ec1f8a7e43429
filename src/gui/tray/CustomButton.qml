import QtQuick 2.15
import QtQuick.Controls 2.15
import Style 1.0

Button {
    id: root
    property string imageSourceHover: icon.source
    property Image iconItem: null
    property string toolTipText: ""
    property color textColor: palette.buttonText
    property color textColorHovered: textColor
    property alias contentsFont: contents.font
    property alias bgColor: bgRectangle.color
    property alias bgNormalColor: bgRectangle.normalColor
    property alias bgHoverColor: bgRectangle.hoverColor
    property alias bgNormalOpacity: bgRectangle.normalOpacity
    property alias bgHoverOpacity: bgRectangle.hoverOpacity

    hoverEnabled: true
    leftPadding: root.text === "" ? Style.smallSpacing : Style.standardSpacing
    rightPadding: leftPadding
    implicitWidth: contentItem.implicitWidth + leftPadding + rightPadding

    background: ZVButtonBackground {
        id: bgRectangle
        hovered: root.hovered
    }

    contentItem: ZVButtonContents {
        id: contents
        hovered: root.hovered
        imageSourceHover: root.imageSourceHover
        imageSource: root.icon.source
        imageSourceWidth: root.icon.width
        imageSourceHeight: root.icon.height
        text: root.text
        display: root.display
        textColor: root.textColor
        textColorHovered: root.textColorHovered
    }

    ZVToolTip {
        text: root.toolTipText
        visible: root.hovered && root.toolTipText !== ""
    }
}
