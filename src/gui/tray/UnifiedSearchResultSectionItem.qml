import QtQuick 2.15
import QtQuick.Controls 2.15
import Style 1.0
import com.skarvelin.desktopclient 1.0

// The header of one provider's results.
EnforcedPlainTextLabel {
    required property string section

    topPadding: 8
    bottomPadding: 4
    leftPadding: Style.unifiedSearchResultTextLeftMargin
    text: section
    elide: Text.ElideRight
    font.pixelSize: Style.unifiedSearchResultTitleFontSize
    color: UserModel.currentUser ? UserModel.currentUser.accentColor : Style.zvBlue
}
