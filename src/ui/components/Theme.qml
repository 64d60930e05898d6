pragma Singleton
import QtQuick

// Colours, type and timing shared by every component. Roles come in light
// and dark variants that follow `dark`; components animate to the new values.
// The "on" roles (onPrimary, onSurface, ...) live in ThemeBase.
ThemeBase {
    readonly property color primary: dark ? "#2bd274" : "#159957"
    readonly property color primaryContainer: dark ? "#16512c" : "#b1f1c1"
    readonly property color secondary: dark ? "#b7ccb8" : "#4f6353"
    readonly property color secondaryContainer: dark ? "#384b3c" : "#d2e8d4"
    readonly property color tertiary: dark ? "#a2ced9" : "#3a646f"
    readonly property color tertiaryContainer: dark ? "#204d56" : "#beeaf6"
    readonly property color error: dark ? "#ffb4ab" : "#ba1a1a"
    readonly property color errorContainer: dark ? "#93000a" : "#ffdad6"
    readonly property color background: dark ? "#101510" : "#f6fbf3"
    readonly property color surface: dark ? "#101510" : "#f6fbf3"
    readonly property color surfaceVariant: dark ? "#414941" : "#dde5db"
    readonly property color outline: dark ? "#8b938a" : "#717971"
    readonly property color outlineVariant: dark ? "#414941" : "#c1c9bf"
    readonly property color shadow: "#000000"
    readonly property color scrim: "#000000"
    readonly property color inverseSurface: dark ? "#dfe4dc" : "#2c322d"
    readonly property color inverseOnSurface: dark ? "#2d322d" : "#edf2eb"
    readonly property color inversePrimary: dark ? "#316a42" : "#96d5a6"
    readonly property color surfaceDim: dark ? "#101510" : "#d7dbd4"
    readonly property color surfaceBright: dark ? "#353a35" : "#f6fbf3"
    readonly property color surfaceContainerLowest: dark ? "#0b0f0b" : "#ffffff"
    readonly property color surfaceContainerLow: dark ? "#181d18" : "#f0f5ed"
    readonly property color surfaceContainer: dark ? "#1c211c" : "#ebefe8"
    readonly property color surfaceContainerHigh: dark ? "#262b26" : "#e5eae2"
    readonly property color surfaceContainerHighest: dark ? "#313631" : "#dfe4dc"

    // Result colour "ok": the same green in both themes.
    readonly property color okColor: "#388E3C"

    readonly property string fontFamily: "Roboto"
    readonly property string monoFamily: "DejaVu Sans Mono"
    readonly property string iconFamily: "Material Icons"

    // Type scale: font plus line height in px (Text.FixedHeight).
    readonly property font headlineSmall: Qt.font({ family: fontFamily, pixelSize: 24, weight: Font.Normal })
    readonly property int headlineSmallLine: 32
    readonly property font titleLarge: Qt.font({ family: fontFamily, pixelSize: 22, weight: Font.Normal })
    readonly property int titleLargeLine: 28
    readonly property font titleMedium: Qt.font({ family: fontFamily, pixelSize: 16, weight: Font.Medium, letterSpacing: 0.15 })
    readonly property int titleMediumLine: 24
    readonly property font bodyLarge: Qt.font({ family: fontFamily, pixelSize: 16, weight: Font.Normal, letterSpacing: 0.5 })
    readonly property int bodyLargeLine: 24
    readonly property font bodyMedium: Qt.font({ family: fontFamily, pixelSize: 14, weight: Font.Normal, letterSpacing: 0.25 })
    readonly property int bodyMediumLine: 20
    readonly property font bodySmall: Qt.font({ family: fontFamily, pixelSize: 12, weight: Font.Normal, letterSpacing: 0.4 })
    readonly property int bodySmallLine: 16
    readonly property font labelLarge: Qt.font({ family: fontFamily, pixelSize: 14, weight: Font.Medium, letterSpacing: 0.1 })
    readonly property int labelLargeLine: 20
    readonly property font labelMedium: Qt.font({ family: fontFamily, pixelSize: 12, weight: Font.Medium, letterSpacing: 0.5 })
    readonly property int labelMediumLine: 16
    readonly property font codeDigits: Qt.font({ family: fontFamily, pixelSize: 40, weight: Font.Bold, letterSpacing: 8 })
    readonly property int codeDigitsLine: 48
    readonly property font mono: Qt.font({ family: monoFamily, pixelSize: 13, weight: Font.Normal })
    readonly property int monoLine: 18

    readonly property int animationMs: 200

    // State layers and disabled looks are a role colour at reduced alpha.
    function withAlpha(c, a) {
        return Qt.rgba(c.r, c.g, c.b, a)
    }
}
