/*
 * Builds the page served at "/" from three resource files, putting the style sheet and script
 * inline where the HTML links to them.
 */
#include "core/node/LocalViewerPage.h"

#include "core/common/Logging.h"

#include <QFile>

namespace LocalViewerPage {

namespace {

    QByteArray resource(const QString &name)
    {
        QFile file(QStringLiteral(":/webui/") + name);
        // A missing resource is logged and gives empty bytes, so the page is still built, just
        // without that part.
        if (!file.open(QIODevice::ReadOnly)) {
            qCCritical(lcNode) << "the board web page's" << name << "is missing from the resources";
            return {};
        }
        return file.readAll();
    }

    const QByteArray kStyleLink = QByteArrayLiteral("<link rel=\"stylesheet\" href=\"style.css\">");
    const QByteArray kScriptLink = QByteArrayLiteral("<script src=\"script.js\"></script>");

} // namespace

QByteArray assemble(const QByteArray &html, const QByteArray &styleSheet, const QByteArray &script)
{
    QByteArray page = html;
    // Only the first exact copy of each link tag is replaced. If the HTML has no such tag, that
    // style sheet or script is left out of the page.
    const qsizetype style = page.indexOf(kStyleLink);
    if (style >= 0)
        page.replace(style, kStyleLink.size(), "<style>\n" + styleSheet + "</style>");
    const qsizetype code = page.indexOf(kScriptLink);
    if (code >= 0)
        page.replace(code, kScriptLink.size(), "<script>\n" + script + "</script>");
    return page;
}

// Every text from the server is set as text (textContent), never as markup.
const QByteArray &document()
{
    // A function-local static: the resources are read and joined on the first call only, and every
    // later caller shares those bytes.
    static const QByteArray page = assemble(resource(QStringLiteral("index.html")),
        resource(QStringLiteral("style.css")), resource(QStringLiteral("script.js")));
    return page;
}

} // namespace LocalViewerPage
