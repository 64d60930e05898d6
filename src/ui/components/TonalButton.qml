import QtQuick
import Nookbox.Ui

// Medium emphasis: secondaryContainer fill.
ButtonBase {
    containerColor: Theme.secondaryContainer
    contentColor: Theme.onSecondaryContainer
}
