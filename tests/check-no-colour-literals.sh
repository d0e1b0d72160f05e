#!/usr/bin/env bash
# Fails when a view under src/gui or src/app names a colour itself or sets a
# style sheet, and names the lines:
#   tests/check-no-colour-literals.sh [source root]
# Colours live in src/gui/common/Palette.h/.cpp; the style sheet
# (src/gui/common/styles/tessaron.qss) takes them as @name tokens, and
# src/gui/common/Style.cpp is the one place that calls setStyleSheet. Views
# set object names and dynamic properties, and painted views take their
# colours from the palette.
#
# Counted as a colour literal: QColor built from numbers or a name, the
# QColor::from* constructors, qRgb/qRgba, Qt's global colours (Qt::white,
# Qt::black, ...), "#rrggbb" and rgb()/rgba()/hsl() text, and a CSS colour
# given by name. Qt::transparent is no colour (it clears) and passes.
# Comments are not looked at.
set -euo pipefail
root=${1:-$(cd "$(dirname "$0")/.." && pwd)}
cd "$root"

palette='^src/gui/common/Palette\.(h|cpp)$'
applier='^src/gui/common/Style\.cpp$'

global_colours='white|black|red|darkRed|green|darkGreen|blue|darkBlue|cyan|darkCyan|magenta|darkMagenta|yellow|darkYellow|gray|darkGray|lightGray|color0|color1'
css_names='white|black|red|green|blue|gray|grey|silver|orange|yellow|purple|navy|teal|maroon|olive|lime|aqua|fuchsia|pink|brown|violet'
literal="QColor *[({] *(-?[0-9.]|\"|'|u\"|QString|QLatin1String|QStringLiteral)"
literal+="|QColor +[A-Za-z_][A-Za-z0-9_]* *[({] *(-?[0-9.]|\"|QString|QLatin1String|QStringLiteral)"
literal+="|QColor::from(Rgb|Rgba|RgbF|Rgba64|Hsv|HsvF|Hsl|HslF|Cmyk|CmykF|String)\b"
literal+="|\bqRgba?\("
literal+="|Qt::($global_colours)\b"
literal+="|#([0-9a-fA-F]{3}|[0-9a-fA-F]{4}|[0-9a-fA-F]{6}|[0-9a-fA-F]{8})\b"
literal+="|\b(rgba?|hsla?)\("
literal+="|(^|[^A-Za-z])(color|background|border[a-z-]*|outline) *:([^;\"{}]*[^@A-Za-z0-9_-])?($css_names)\b"

mapfile -t files < <(find src/gui src/app -type f \( -name '*.cpp' -o -name '*.h' -o -name '*.qss' \) | sort)
# One pass over every file: comments are blanked out first (line numbers
# stay), string literals are kept whole, so "https://…" is no comment.
LITERAL=$literal PALETTE=$palette APPLIER=$applier perl -e '
    my ($literal, $palette, $applier) = @ENV{qw(LITERAL PALETTE APPLIER)};
    my $failures = 0;
    for my $file (@ARGV) {
        next if $file =~ /$palette/;
        open(my $in, "<", $file) or die "$file: $!\n";
        my $text = do { local $/; <$in> };
        close($in);
        $text =~ s{("(?:\\.|[^"\\\n])*"|\x27(?:\\.|[^\x27\\\n])*\x27)|//[^\n]*|/\*.*?\*/}
                  {defined $1 ? $1 : "\n" x ($& =~ tr/\n//)}gse;
        my $number = 0;
        for my $line (split /\n/, $text, -1) {
            ++$number;
            (my $shown = $line) =~ s/^\s+//;
            if ($line =~ /\bsetStyleSheet\b/ && $file !~ /$applier/) {
                print "$file:$number: setStyleSheet outside the one place that applies the style sheet: $shown\n";
                ++$failures;
            }
            if ($line =~ /$literal/) {
                print "$file:$number: colour literal: $shown\n";
                ++$failures;
            }
        }
    }
    if ($failures) {
        print STDERR "$failures line(s) name a colour or set a style sheet outside the palette and the style sheet.\n",
            "Give the colour a name in src/gui/common/Palette.h (and styleColors() for the sheet), and select on\n",
            "object names and dynamic properties in src/gui/common/styles/tessaron.qss.\n";
        exit 1;
    }
    print "No colour literals or style sheets in ", scalar(@ARGV), " files under src/gui and src/app.\n";
' "${files[@]}"
