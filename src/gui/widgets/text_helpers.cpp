/*
 * Turns plain text into rich text for labels, tooltips and callouts. html_escape is the base the
 * others build on: text is escaped first, and markup is added around or between the escaped
 * characters afterwards. format_callout_html splits a note into lines, sorts each by its shape and
 * wraps it through block(), with colours picked once per note by its tone.
 */
#include "gui/widgets/text_helpers.h"

#include <QLabel>
#include <QRegularExpression>
#include <QTextDocument>

namespace orvenmark::gui {

namespace {

struct CalloutPalette {
    const char* pill_background;
    const char* pill_text;
    const char* body_text;
};

CalloutPalette palette_for(const QString& tone) {
    if (tone == QLatin1String("warn")) {
        return {"#3b2818", "#e0b06d", "#d9c8a7"};
    }
    if (tone == QLatin1String("ok")) {
        return {"#1b2d20", "#8fd19e", "#cde7d4"};
    }
    return {"#1a2230", "#a9bdd8", "#c7c7c7"};
}

// The line ends Python's str.splitlines() knows, so a note reads the same wherever it came from.
const QRegularExpression& line_breaks() {
    // The pair \r\n comes first in the pattern so that it matches as one break, not two. The
    // expression is built on first use and then shared.
    static const QRegularExpression re(
        QStringLiteral("\\r\\n|[\\n\\r\\x0b\\x0c\\x1c\\x1d\\x1e\\x85\\x{2028}\\x{2029}]"));
    return re;
}

// The inner text goes in as it is, so callers must have escaped it. Passing both values to a
// single arg() call matters too: a "%1" inside the note is then left alone, where chained calls
// would substitute it.
QString block(const CalloutPalette& palette, const QString& inner) {
    return QStringLiteral("<div style=\"margin-bottom:6px;color:%1;\">%2</div>")
        .arg(QLatin1String(palette.body_text), inner);
}

}  // namespace

QString html_escape(const QString& text) {
    QString out;
    out.reserve(text.size() + text.size() / 8);
    // Going character by character in one pass keeps the & of a new reference from being escaped
    // again: a<b becomes a&lt;b, not a&amp;lt;b.
    for (QChar c : text) {
        switch (c.unicode()) {
            case '&':
                out += QLatin1String("&amp;");
                break;
            case '<':
                out += QLatin1String("&lt;");
                break;
            case '>':
                out += QLatin1String("&gt;");
                break;
            case '"':
                out += QLatin1String("&quot;");
                break;
            case '\'':
                out += QLatin1String("&#x27;");
                break;
            default:
                out += c;
        }
    }
    return out;
}

QString break_friendly_text(const QString& text) {
    // Qt's rich text drops <wbr>, so the break opportunity is a zero-width space, which its
    // line breaker honours.
    static const QString separators = QStringLiteral("/\\_-.()");
    const QString escaped = html_escape(text);
    QString out;
    out.reserve(escaped.size() + escaped.size() / 4);
    for (QChar c : escaped) {
        out += c;
        // None of the references html_escape writes contains a separator, so they stay whole: a_b
        // becomes a_&#8203;b.
        if (separators.contains(c)) {
            out += QLatin1String("&#8203;");
        }
    }
    return out;
}

void set_wrapping_label_text(QLabel* label, const QString& text) {
    // The format is set explicitly because automatic detection could take text without tags for
    // plain and show the references as typed.
    label->setTextFormat(Qt::RichText);
    label->setText(break_friendly_text(text));
    label->setToolTip(plain_text_tooltip(text));
}

QString plain_text_tooltip(const QString& text) {
    if (!Qt::mightBeRichText(text)) {
        return text;
    }
    // pre-wrap keeps the line breaks and runs of spaces that HTML would otherwise collapse, while
    // still wrapping long lines.
    return QStringLiteral("<p style=\"white-space:pre-wrap;\">%1</p>").arg(html_escape(text));
}

QString format_callout_html(const QString& text, const QString& tone) {
    const QString note = text.trimmed();
    if (note.isEmpty()) {
        return {};
    }
    const CalloutPalette palette = palette_for(tone);
    QString html;
    for (const QString& raw : note.split(line_breaks())) {
        const QString line = raw.trimmed();
        if (line.isEmpty()) {
            continue;
        }
        // Only the first colon splits the line, so "Path: C:/work" gives the head "Path" and the
        // body "C:/work".
        const qsizetype colon = line.indexOf(QLatin1Char(':'));
        if (colon >= 0) {
            const QString head = html_escape(line.left(colon).trimmed());
            const QString body = html_escape(line.mid(colon + 1).trimmed());
            // All four values go in with one arg() call, so a note containing "%4" is not mistaken
            // for a placeholder.
            html += block(palette,
                          QStringLiteral("<span style=\"display:inline-block;background-color:%1;color:%2;"
                                         "border:1px solid rgba(255,255,255,0.06);border-radius:999px;"
                                         "padding:2px 8px;font-size:10px;font-weight:700;margin-right:8px;\">"
                                         "&nbsp;%3&nbsp;</span>&nbsp; %4")
                              .arg(QLatin1String(palette.pill_background), QLatin1String(palette.pill_text),
                                   head, body));
        } else if (line.startsWith(QStringLiteral("\u2022 "))) {
            // The bullet and its space are the two characters skipped by mid(2). A bullet with
            // nothing after it has lost its space in the trim above and becomes a plain block.
            html += block(palette,
                          QStringLiteral("<span style=\"color:%1;margin-right:6px;\">\u2022</span> %2")
                              .arg(QLatin1String(palette.pill_text), html_escape(line.mid(2).trimmed())));
        } else {
            html += block(palette, html_escape(line));
        }
    }
    return html;
}

}  // namespace orvenmark::gui
