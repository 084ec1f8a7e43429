import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import Style 1.0

// Two single-line labels: a line and a subline hidden while empty.
ColumnLayout {
    id: root

    property string lineText: ""
    property string sublineText: ""
    property color titleColor: palette.windowText
    property color sublineColor: palette.midlight

    spacing: Style.standardSpacing

    EnforcedPlainTextLabel {
        Layout.fillWidth: true
        text: root.lineText
        elide: Text.ElideRight
        color: root.titleColor
        font.pixelSize: Style.unifiedSearchResultTitleFontSize
    }

    EnforcedPlainTextLabel {
        Layout.fillWidth: true
        text: root.sublineText
        elide: Text.ElideRight
        color: root.sublineColor
        font.pixelSize: Style.unifiedSearchResultSublineFontSize
        visible: text !== ""
    }
}
