import QtQuick
import Nookbox.Ui

// Lowest emphasis, used for dialog actions. Narrower padding than the
// container buttons since there is no shape to fill out.
ButtonBase {
    contentColor: Theme.primary
    leadingPadding: 12
    trailingPadding: iconGlyph !== "" ? 16 : 12
}
