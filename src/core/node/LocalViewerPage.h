#pragma once

#include <QByteArray>

// The board web page served at "/": one self-contained document. Its HTML,
// style sheet and script are files of the ":/webui" resource (index.html,
// style.css, script.js); the page that is served carries the style sheet and
// the script inline, in place of the HTML's link to each.
namespace LocalViewerPage {
const QByteArray &document();
// The document made of the three files' bytes.
QByteArray assemble(const QByteArray &html, const QByteArray &styleSheet, const QByteArray &script);
} // namespace LocalViewerPage
