/*
 * Parses the list form into a TListQuery, turns failures into localised one-line messages, and
 * writes the pipe-separated text replies the client reads. ParseListForm sets the language before
 * any check, so an error it returns can be worded through ListErrorMessage and sent with
 * ErrorReplyText. SafeText turns '|' and control characters into blanks wherever user or stored
 * text is echoed, so no value can split a field or a line.
 */
#include "service/ListService.h"

#include "platform/SysUtils.h"


namespace {

// Values of the program's own forms are short; longer echoes are cut so a reply stays readable.
constexpr int kMaxEchoedValue = 40;

// Each '|', each control character below 32 and DEL becomes a space. A negative MaxLength means no
// cut; otherwise a 50-character value with MaxLength 40 becomes its first 40 characters plus
// "...", 43 in all.
QString SafeText(const QString &Text, int MaxLength = -1) {
    QString out;
    out.reserve(Text.size());
    for (QChar c : Text)
        out += (c == u'|' || c.unicode() < 32 || c.unicode() == 127) ? QChar(u' ') : c;
    if (MaxLength >= 0 && out.size() > MaxLength)
        out = out.left(MaxLength) + QStringLiteral("...");
    return out;
}

// On failure, Value is left unchanged and the error carries the field name and its raw text.
std::optional<TListError> ReadInt(const QMap<QString, QString> &Fields, const QString &Name, int &Value) {
    const QString text = Fields.value(Name);
    int32_t v = 0;
    if (!TryStrToInt(text, v))
        return TListError{TListError::ekNotANumber, Name, text};
    Value = v;
    return std::nullopt;
}

// The text is not trimmed, so " 2" is an unknown value.
std::optional<TListError> ReadYesNo(const QMap<QString, QString> &Fields, const QString &Name, int &Value) {
    const QString text = Fields.value(Name);
    if (text == u"2")
        Value = 1;
    else if (text == u"1")
        Value = 0;
    else if (text.compare(u"any", Qt::CaseInsensitive) == 0)
        Value = -1;
    else
        return TListError{TListError::ekUnknownValue, Name, text};
    return std::nullopt;
}

// Empty text and "any" both mean no filter.
bool IsAny(const QString &Text) {
    return Text.isEmpty() || Text.compare(u"any", Qt::CaseInsensitive) == 0;
}

// One bit per TAnonymity value by its enum number; ParseListForm uses a mask of 0 for any type.
int Bit(TAnonymity t) {
    return 1 << static_cast<int>(t);
}

// One row of UTF-8 messages per language; QString::arg fills %1 and %2.
struct TMessageSet {
    const char *Language;
    const char *Missing;   // %1 field
    const char *NotNumber; // %1 field, %2 value
    const char *Unknown;   // %1 field, %2 value
    const char *Malformed;
    const char *TooLarge;
};

// The first row is the fallback for an unknown language, and ServiceLanguages lists the rows in
// this order.
const TMessageSet kMessages[] = {
    {"english", "The request lacks the field \"%1\".", "The field \"%1\" must be a whole number, not \"%2\".",
     "The field \"%1\" has a value the service does not know (\"%2\").", "The service could not read the request form.",
     "The request is too large."},
    {"russian", "В запросе нет поля \"%1\".", "Поле \"%1\" должно быть целым числом, а не \"%2\".",
     "Поле \"%1\" содержит неизвестное значение (\"%2\").", "Сервис не смог прочитать форму запроса.",
     "Запрос слишком велик."},
    {"ukrainian", "У запиті немає поля \"%1\".", "Поле \"%1\" має бути цілим числом, а не \"%2\".",
     "Поле \"%1\" містить невідоме значення (\"%2\").", "Сервіс не зміг прочитати форму запиту.", "Запит завеликий."},
    {"french", "La requête ne contient pas le champ \"%1\".", "Le champ \"%1\" doit être un nombre entier, pas \"%2\".",
     "Le champ \"%1\" contient une valeur inconnue (\"%2\").",
     "Le service n'a pas pu lire le formulaire de la requête.", "La requête est trop volumineuse."},
    {"spanish", "A la solicitud le falta el campo \"%1\".", "El campo \"%1\" debe ser un número entero, no \"%2\".",
     "El campo \"%1\" tiene un valor desconocido (\"%2\").", "El servicio no pudo leer el formulario de la solicitud.",
     "La solicitud es demasiado grande."},
    {"german", "In der Anfrage fehlt das Feld \"%1\".", "Das Feld \"%1\" muss eine ganze Zahl sein, nicht \"%2\".",
     "Das Feld \"%1\" hat einen unbekannten Wert (\"%2\").", "Der Dienst konnte das Anfrageformular nicht lesen.",
     "Die Anfrage ist zu groß."},
};

} // namespace

// ParseListForm refuses a form lacking any of these, reporting the first missing one in this
// order.
const QStringList &ListFormFields() {
    static const QStringList fields = {
        QStringLiteral("lang"),          QStringLiteral("cc"),      QStringLiteral("ssl"),
        QStringLiteral("speed"),         QStringLiteral("port"),    QStringLiteral("ping"),
        QStringLiteral("type"),          QStringLiteral("post"),    QStringLiteral("uptime"),
        QStringLiteral("uptimeinhours"), QStringLiteral("interval")};
    return fields;
}

// Builds a local query and copies it to Query only on success; Language alone reaches Query before
// any check. Checks run in a fixed order, and the first failure is returned.
std::optional<TListError> ParseListForm(const QMap<QString, QString> &Fields, TListQuery &Query) {
    TListQuery q;
    // The language first, so every later error can already be told in it.
    q.Language = Fields.value(QStringLiteral("lang")).trimmed().toLower();
    Query.Language = q.Language;
    for (const QString &name : ListFormFields()) {
        if (!Fields.contains(name))
            return TListError{TListError::ekMissingField, name, QString()};
    }

    const QString cc = Fields.value(QStringLiteral("cc")).trimmed();
    // A country must be two ASCII letters and is stored upper-case: "de" becomes "DE", and "d1" is
    // refused.
    if (!IsAny(cc)) {
        if (cc.size() != 2 || !cc[0].isLetter() || !cc[1].isLetter() || cc[0].unicode() > 127 || cc[1].unicode() > 127)
            return TListError{TListError::ekUnknownValue, QStringLiteral("cc"), cc};
        q.CountryCode = cc.toUpper();
    }

    if (auto e = ReadYesNo(Fields, QStringLiteral("ssl"), q.Https))
        return e;
    if (auto e = ReadInt(Fields, QStringLiteral("speed"), q.MinSpeed))
        return e;

    const QString port = Fields.value(QStringLiteral("port")).trimmed();
    // Empty or "any" leaves q.Port at its default. A number must lie in 1..65535, so "0" or
    // "70000" gives an unknown-value error.
    if (!IsAny(port)) {
        if (auto e = ReadInt(Fields, QStringLiteral("port"), q.Port))
            return e;
        if (q.Port < 1 || q.Port > 65535)
            return TListError{TListError::ekUnknownValue, QStringLiteral("port"), port};
    }

    if (auto e = ReadInt(Fields, QStringLiteral("ping"), q.MaxPing))
        return e;

    // Only these exact strings are accepted; unlike cc and port, the value is not trimmed.
    const QString type = Fields.value(QStringLiteral("type"));
    if (type == u"23")
        q.TypeMask = Bit(TAnonymity::Anonymous) | Bit(TAnonymity::Elite);
    else if (type == u"3")
        q.TypeMask = Bit(TAnonymity::Elite);
    else if (type == u"1")
        q.TypeMask = Bit(TAnonymity::Transparent);
    else if (type == u"2")
        q.TypeMask = Bit(TAnonymity::Anonymous);
    else if (type.compare(u"any", Qt::CaseInsensitive) == 0)
        q.TypeMask = 0;
    else
        return TListError{TListError::ekUnknownValue, QStringLiteral("type"), type};

    if (auto e = ReadYesNo(Fields, QStringLiteral("post"), q.Post))
        return e;
    if (auto e = ReadInt(Fields, QStringLiteral("uptime"), q.MinUptime))
        return e;
    if (auto e = ReadInt(Fields, QStringLiteral("uptimeinhours"), q.MinUptimeHours))
        return e;
    if (auto e = ReadInt(Fields, QStringLiteral("interval"), q.IntervalMinutes))
        return e;
    // Not in the program's own form, so absent means any.
    const QString protocol = Fields.value(QStringLiteral("protocol")).trimmed();
    // wanted matters only when a protocol is named; otherwise q.Protocol keeps its default.
    TProxyProtocol wanted = ppHttp;
    if (!IsAny(protocol)) {
        if (!TProxtData::ProtocolFromScheme(protocol, wanted))
            return TListError{TListError::ekUnknownValue, QStringLiteral("protocol"), protocol};
        q.Protocol = ProtocolName(wanted);
    }
    // An absent or empty format keeps the text reply; only "json", in any case, switches to JSON.
    const QString format = Fields.value(QStringLiteral("format")).trimmed();
    if (format.compare(u"json", Qt::CaseInsensitive) == 0)
        q.Json = true;
    else if (!format.isEmpty())
        return TListError{TListError::ekUnknownValue, QStringLiteral("format"), format};
    Query = q;
    return std::nullopt;
}

// Built once, from kMessages in table order.
const QStringList &ServiceLanguages() {
    static const QStringList names = [] {
        QStringList l;
        for (const TMessageSet &m : kMessages)
            l << QString::fromLatin1(m.Language);
        return l;
    }();
    return names;
}

// No matching language keeps the first row. Field and value are cleaned and cut to 40 characters
// before they are echoed.
QString ListErrorMessage(const TListError &Error, const QString &Language) {
    const TMessageSet *set = &kMessages[0];
    for (const TMessageSet &m : kMessages) {
        if (Language.compare(QLatin1String(m.Language), Qt::CaseInsensitive) == 0)
            set = &m;
    }
    const QString field = SafeText(Error.Field, kMaxEchoedValue);
    const QString value = SafeText(Error.Value, kMaxEchoedValue);
    switch (Error.Kind) {
    case TListError::ekMissingField:
        return QString::fromUtf8(set->Missing).arg(field);
    case TListError::ekNotANumber:
        return QString::fromUtf8(set->NotNumber).arg(field, value);
    case TListError::ekUnknownValue:
        return QString::fromUtf8(set->Unknown).arg(field, value);
    case TListError::ekTooLarge:
        return QString::fromUtf8(set->TooLarge);
    case TListError::ekMalformedForm:
        break;
    }
    // A malformed form falls through to this message.
    return QString::fromUtf8(set->Malformed);
}

// Three fields, each ended by '|'; an empty link gives "Error|The request is too large.||".
QByteArray ErrorReplyText(const QString &Message, const QString &Link) {
    return (QStringLiteral("Error|") + SafeText(Message) + u'|' + SafeText(Link) + u'|').toUtf8();
}

// One CRLF-ended line per proxy: address|port|code|"name"|score|protocol. When either credential
// is set, |user|password follow in hex, so user "ab" with no password adds "|6162|".
QByteArray FormatServiceList(const std::vector<TServiceProxy> &Proxies) {
    QByteArray out;
    // Reserving 48 bytes a line only saves reallocations; the output grows past that as needed.
    out.reserve(static_cast<qsizetype>(Proxies.size()) * 48);
    for (const TServiceProxy &p : Proxies) {
        // Quoted, because blanks separate fields for the reader; a quote inside is doubled.
        QString name = p.CountryName;
        // The program takes any reply that contains "error" for an error reply, so a name with
        // that word would cost the user the whole list: the code stands in for it.
        if (name.contains(QStringLiteral("error"), Qt::CaseInsensitive))
            name = p.CountryCode;
        name.replace(u'"', QStringLiteral("\"\""));
        out += p.Address.toLatin1();
        out += '|';
        out += QByteArray::number(p.Port);
        out += '|';
        out += p.CountryCode.toUtf8();
        out += "|\"";
        // SafeText runs after the quotes are doubled, blanking any '|' or control character inside
        // the name.
        out += SafeText(name).toUtf8();
        out += "\"|";
        out += FloatToStr(p.Score).toLatin1();
        out += '|';
        out += ProtocolName(p.Protocol).toLatin1();
        // Credentials follow as two more fields, hex of their UTF-8, so nothing in them can end a
        // field or a line or read as "error"; readers of five or six fields pass over them, and a
        // proxy without credentials keeps the line it always had.
        if (!p.User.isEmpty() || !p.Password.isEmpty()) {
            out += '|';
            out += p.User.toUtf8().toHex();
            out += '|';
            out += p.Password.toUtf8().toHex();
        }
        out += "\r\n";
    }
    return out;
}

// Two lists separated by a blank line, each opened by its "any" entry: code:name for each country,
// then port:port for each port. A country with no code is left out.
QByteArray FormatCountryPortList(const std::vector<std::pair<QString, QString>> &Countries,
                                 const std::vector<int> &Ports) {
    QByteArray out = "any:Any country\r\n";
    for (const auto &[code, name] : Countries) {
        if (code.isEmpty())
            continue;
        out += (SafeText(code) + u':' + SafeText(name)).toUtf8();
        out += "\r\n";
    }
    out += "\r\nany:Any port\r\n";
    for (int port : Ports) {
        const QByteArray p = QByteArray::number(port);
        out += p + ':' + p + "\r\n";
    }
    return out;
}
