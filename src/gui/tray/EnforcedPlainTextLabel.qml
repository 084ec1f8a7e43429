import QtQuick 2.15
import QtQuick.Controls 2.15

// Shows text from the server or the user: never as rich text, so markup
// such as <img> is shown as it stands and nothing is fetched.
Label {
    textFormat: Text.PlainText

    function enforcePlainText() {
        if (textFormat !== Text.PlainText) {
            console.log("WARNING: this label was set to a non-plain text format. Resetting to plain text.");
            textFormat = Text.PlainText;
        }
    }

    onTextFormatChanged: enforcePlainText()
    Component.onCompleted: enforcePlainText()
}
