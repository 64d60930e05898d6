import QtQuick
import Nookbox.Ui

// Medium emphasis without a fill: 1 px outline, primary label.
ButtonBase {
    outlineColor: Theme.outline
    contentColor: Theme.primary
}
