pragma Singleton
import QtQuick

// Glyphs of the "Material Icons" font. The font has no outlined forms of the
// navigation icons, so their *Outline names repeat the filled glyph.
QtObject {
    readonly property string dashboard: "\ue871"
    readonly property string dashboardOutline: "\ue871"
    readonly property string devices: "\ue1b1"
    readonly property string devicesOutline: "\ue1b1"
    readonly property string receiptLong: "\uef6e"
    readonly property string receiptLongOutline: "\uef6e"
    readonly property string settings: "\ue8b8"
    readonly property string settingsOutline: "\ue8b8"
    readonly property string inventory2: "\ue1a1"
    readonly property string inventory2Outline: "\ue1a1"
    readonly property string archive: "\ue149"

    readonly property string keyboardDoubleArrowRight: "\ueac9"
    readonly property string keyboardDoubleArrowLeft: "\ueac3"
    readonly property string chevronRight: "\ue5cc"
    readonly property string arrowDropDown: "\ue5c5"

    readonly property string folderOpen: "\ue2c8"
    readonly property string storage: "\ue1db"
    readonly property string warning: "\ue002"
    readonly property string warningOutline: "\uf083" // warning_amber
    readonly property string errorOutline: "\ue001"
    readonly property string info: "\ue88e"
    readonly property string infoOutline: "\ue88f"

    readonly property string contentCopy: "\ue14d"
    readonly property string refresh: "\ue5d5"
    readonly property string check: "\ue5ca"
    readonly property string close: "\ue5cd"
    readonly property string qrCode: "\uef6b"
    readonly property string deleteOutline: "\ue92e"
    readonly property string linkOff: "\ue16f"
    readonly property string history: "\ue889"
    readonly property string powerSettingsNew: "\ue8ac"

    readonly property string wifi: "\ue63e"
    readonly property string lan: "\ueb2f"
    readonly property string cloud: "\ue2bd"
    readonly property string hub: "\ue9f4"
    readonly property string smartphone: "\ue32c"
    readonly property string tune: "\ue429"
    readonly property string dataObject: "\uead3"
    readonly property string link: "\ue157"
    readonly property string restartAlt: "\uf053"
    readonly property string checkBox: "\ue834"
    readonly property string checkBoxOutlineBlank: "\ue835"
    readonly property string folder: "\ue2c7"
    readonly property string dataUsage: "\ue1af"
    readonly property string lock: "\ue897"
    readonly property string search: "\ue8b6"
}
