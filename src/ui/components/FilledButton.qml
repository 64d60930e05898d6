import QtQuick
import Nookbox.Ui

// High-emphasis action: primary container, onPrimary label.
ButtonBase {
    containerColor: Theme.primary
    contentColor: Theme.onPrimary
}
