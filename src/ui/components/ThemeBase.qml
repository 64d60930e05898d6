import QtQuick

// Base of the Theme singleton holding the "on" roles. A binding named
// `onPrimary` in the object that also declares `primary` is read by QML as a
// change handler; declared here, without `primary`, they are plain properties.
QtObject {
    property bool dark: false

    readonly property color onPrimary: dark ? "#00391a" : "#ffffff"
    readonly property color onPrimaryContainer: dark ? "#b3f1bf" : "#12512e"
    readonly property color onSecondary: dark ? "#223526" : "#ffffff"
    readonly property color onSecondaryContainer: dark ? "#d2e8d3" : "#384b3c"
    readonly property color onTertiary: dark ? "#01363f" : "#ffffff"
    readonly property color onTertiaryContainer: dark ? "#bdeaf5" : "#214c57"
    readonly property color onError: dark ? "#690005" : "#ffffff"
    readonly property color onErrorContainer: dark ? "#ffdad6" : "#93000a"
    readonly property color onBackground: dark ? "#dfe4dc" : "#181d18"
    readonly property color onSurface: dark ? "#dfe4dc" : "#181d18"
    readonly property color onSurfaceVariant: dark ? "#c1c9bf" : "#414942"
}
