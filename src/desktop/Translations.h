#pragma once
// The window's language. Its texts are written in Russian; English comes from nookbox_en.qm, and
// Russian plural forms ("1 файл", "2 файла", "5 файлов") from nookbox_ru.qm, both in the module's
// resources. The texts of Qt's dialogs and controls (file dialogs, standard buttons, text-field
// menus) come from the qtbase_*.qm files of the installed Qt, when they are there; Qt's error
// texts (sockets, files) stay English, as the node's messages they end up in are.

#include <QString>
#include <QTranslator>

namespace nookbox {

class Translations {
public:
    // The languages the window speaks.
    static bool supported(const QString &language);
    // Russian for a Russian system locale (ru, ru_RU, ru_UA, ...), English for any other.
    static QString systemLanguage();

    // Installs the translators for language (ru or en) into the application; the destructor
    // takes them out again. Before any QML engine exists: an engine made earlier keeps its texts.
    explicit Translations(const QString &language);
    ~Translations();
    Translations(const Translations &) = delete;
    Translations &operator=(const Translations &) = delete;

    QString language() const { return _language; }

    // Qt's translations, for the contexts of its dialogs and controls only.
    class QtControls : public QTranslator {
    public:
        bool load(const QString &language);
        QString translate(const char *context, const char *source, const char *disambiguation, int n) const override;
        bool isEmpty() const override { return _all.isEmpty(); }

    private:
        QTranslator _all;
    };

private:
    QString _language;
    QTranslator _own;
    QtControls _qt;
};

}  // namespace nookbox
