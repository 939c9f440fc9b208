# The packer's own static scan, run by probe.pl beside Module::ScanDeps: it reads Perl
# source for the loads that a compile does not see and ScanDeps misses (require inside an
# expression, string evals, Module::Runtime-style loaders, encodings and digests named by
# literal strings, files read with `do`), and keeps the string literals that companion rules
# look at. It loads nothing itself; probe.pl resolves the names it finds.
package FerrulePackScan;
use strict;
use warnings;

my $NAME = qr/[A-Za-z_]\w*(?:::\w+)*/;
my $STR = qr/\x01(\d+)\x02/;
my %QUOTE = map { $_ => 1 } qw(q qq qw qr m s tr y qx);
# Words after which a "/" starts a pattern, not a division.
my %OPERATOR_WORD = map { $_ => 1 } qw(and or not if unless while until return split grep map
    x eq ne lt gt le ge cmp push unshift join when);
my %CLOSE = ('(' => ')', '[' => ']', '{' => '}', '<' => '>');
my $RUN_TOKEN = qr/((?!(?:q[qwrx]?|m|s|tr|y|__END__|__DATA__)\b)[A-Za-z_]\w*(?:::\w+)*
                    |[\$\@%&*]\$*\#?(?:(?:::)?\w+(?:::\w+)*)|[\$\@]\{
                    |\d+|[-+;,.=!?:()\[\]{}|^~\\>])/x;
my $RUN = qr/\G((?:$RUN_TOKEN|[ \t\r\f]+)+)/;
my $RUN_ACROSS_LINES = qr/\G((?:$RUN_TOKEN|[ \t\r\f]+|\n(?!=[A-Za-z]))+)/;

# Reads a delimited body starting at pos($$src) (just after the opening delimiter).
sub delimited {
    my ($src, $open) = @_;
    my $close = $CLOSE{$open} // $open;
    my $start = pos $$src;
    my $depth = 1;
    my $re = $open eq $close ? qr/\G(?:[^\\\Q$close\E]+|\\.)*/s : qr/\G(?:[^\\\Q$open$close\E]+|\\.)*/s;
    while (1) {
        $$src =~ /$re/gc;
        if ($$src =~ /\G\Q$close\E/gc) {
            last if --$depth == 0;
        } elsif ($open ne $close && $$src =~ /\G\Q$open\E/gc) {
            ++$depth;
        } else {
            pos($$src) = length $$src;    # unterminated: the rest is the body
            return substr($$src, $start);
        }
    }
    return substr($$src, $start, pos($$src) - $start - 1);
}

sub unescape {
    my ($text, $interpolating, $delimiter) = @_;
    return $text =~ s/\\([\\\Q$delimiter\E])/$1/gr unless $interpolating;
    my %escape = (n => "\n", t => "\t", r => "\r", 0 => "\0", e => "\e");
    return $text =~ s/\\(.)/$escape{$1} \/\/ $1/gesr;
}

# Code of a Perl source with comments, POD and everything after __END__/__DATA__ removed,
# and every string literal replaced by "\x01N\x02"; N indexes the returned strings, each
# { text, interpolating, words (qw) }.
sub tokenize {
    my ($source) = @_;
    my $src = "\n$source";
    my (@strings, @heredocs);
    my $code = '';
    my $after_operator = 1;    # a "/" here starts a pattern
    my ($minus, $arrow) = (0, 0);    # the last code was "-", "->"
    my $string = sub {
        my ($text, $interpolating, %more) = @_;
        push @strings, { text => $text, interpolating => $interpolating, %more };
        $code .= "\x01$#strings\x02";
        $after_operator = 0;
    };
    pos($src) = 0;
    while (pos($src) < length $src) {
        if ($src =~ /\G\n/gc) {
            $code .= "\n";
            while (my $heredoc = shift @heredocs) {
                my ($tag, $indented, $index) = @$heredoc;
                my $end = $indented ? qr/^[ \t]*\Q$tag\E\r?$/m : qr/^\Q$tag\E\r?$/m;
                my $start = pos $src;
                if ($src =~ /$end/gc) {
                    $strings[$index]{text} = substr($src, $start, $-[0] - $start);
                    $src =~ /\G\n?/gc;
                } else {
                    $strings[$index]{text} = substr($src, $start);
                    pos($src) = length $src;
                }
            }
            if ($src =~ /\G=[A-Za-z]/gc) {
                $src =~ /\G.*?^=cut\b[^\n]*/gcms or pos($src) = length $src;
            }
            next;
        }
        # A run of code that holds nothing to look at closely: words (no quote-like ones),
        # numbers, variables, blanks and the operators that start nothing.
        # Line ends inside such a run are taken with it unless a here-document or POD
        # starts on the next line.
        my $run = @heredocs ? $RUN : $RUN_ACROSS_LINES;
        if ($src =~ /$run/gc) {
            my ($run, $last) = ($1, $2);    # $2: the run's last token that is not blank
            $code .= $run;
            next unless defined $last;    # blanks only: nothing changes
            $after_operator = $last =~ /\A[A-Za-z_]/ ? ($OPERATOR_WORD{$last} ? 1 : 0)
                : $last =~ /\A(?:\w|[)\]}]|[\$\@%&*].)/ ? 0 : 1;
            $arrow = $last eq '>' && $run =~ /->[ \t\r\f]*\z/ ? 1 : 0;
            $minus = substr($run, -1) eq '-' ? 1 : 0;
            next;
        }
        next if $src =~ /\G#[^\n]*/gc;
        if ($src =~ /\G(__(?:END|DATA)__)\b/gc) {
            last;
        }
        if ($src =~ /\G(?:[\$\@]#?|%|&|\*)(?=[\w{\$:])/gc) {    # sigil: the name is no quote-like word
            $code .= substr($src, $-[0], $+[0] - $-[0]);
            next unless $src =~ /\G(?:::)?\w+(?:::\w+)*/gc;
            $code .= substr($src, $-[0], $+[0] - $-[0]);
            $after_operator = 0;
            next;
        }
        if ($src =~ /\G\$[^\s\w{\$]/gc) {    # punctuation variable: $' $" $/ ...
            $code .= ' $_ ';
            $after_operator = 0;
            next;
        }
        if ($src =~ /\G((?:::)?[A-Za-z_]\w*(?:::\w+)*(?:::)?)/gc) {
            my $word = $1;
            my $start = $-[0];
            my $method = $arrow;
            $arrow = $minus = 0;
            if ($QUOTE{$word} && !$method && $src !~ /\G\s*=>/ && $src !~ /\G\s*[,;)}]/
                && !(substr($src, $start - 1, 1) eq '{' && $src =~ /\G\s*\}/)
                && $src =~ /\G(\s*)([^\w\s=#])/gc) {
                my $open = $2;
                my $body = delimited(\$src, $open);
                if ($word =~ /\A(?:s|tr|y)\z/) {
                    if ($CLOSE{$open}) {
                        $src =~ /\G\s*/gc;
                        $src =~ /\G(.)/gcs and delimited(\$src, $1);
                    } else {
                        delimited(\$src, $open);
                    }
                }
                $src =~ /\G[a-zA-Z]*/gc if $word =~ /\A(?:m|s|tr|y|qr)\z/;
                if ($word eq 'q') {
                    $string->(unescape($body, 0, $CLOSE{$open} // $open), 0);
                } elsif ($word eq 'qq') {
                    $string->(unescape($body, 1), $body =~ /(?<!\\)[\$\@][\w{:\$]/ ? 1 : 0, raw => $body);
                } elsif ($word eq 'qw') {
                    $string->($body, 0, words => [split ' ', $body]);
                } else {
                    $code .= ' PATTERN ';
                    $after_operator = 0;
                }
                next;
            }
            $code .= $word;
            $after_operator = $OPERATOR_WORD{$word} ? 1 : 0;
            next;
        }
        if ($src =~ /\G'/gc) {
            $string->(unescape(delimited(\$src, "'"), 0, "'"), 0);
            next;
        }
        if ($src =~ /\G(["`])/gc) {
            my $body = delimited(\$src, $1);
            $string->(unescape($body, 1), $body =~ /(?<!\\)[\$\@][\w{:\$]/ ? 1 : 0, raw => $body);
            next;
        }
        if ($src =~ /\G<<(~?)(?:"([^"\n]*)"|'([^'\n]*)'|([A-Za-z_]\w*))/gc) {
            my ($indented, $tag) = ($1, $2 // $3 // $4);
            my $interpolating = defined $3 ? 0 : 1;
            $string->('', $interpolating);
            push @heredocs, [$tag, $indented, $#strings];
            next;
        }
        if ($after_operator && $src =~ /\G\//gc) {
            delimited(\$src, '/');
            $src =~ /\G[a-zA-Z]*/gc;
            $code .= ' PATTERN ';
            $after_operator = 0;
            next;
        }
        if ($src =~ /\G(?:0[xXbB][\da-fA-F_]+|\d[\d_]*(?:\.\d[\d_]*)?(?:[eE][+-]?\d+)?)/gc) {
            $code .= substr($src, $-[0], $+[0] - $-[0]);
            $after_operator = 0;
            next;
        }
        # After a term, "//" (and "//=") is the defined-or operator, not an empty pattern.
        if ($src =~ /\G\/\/=?/gc) {
            $code .= ' // ';
            $after_operator = 1;
            ($arrow, $minus) = (0, 0);
            next;
        }
        $src =~ /\G(.)/gcs;
        my $c = $1;
        $code .= $c;
        $after_operator = $c =~ /[)\]}]/ ? 0 : 1;
        ($arrow, $minus) = ($minus && $c eq '>', $c eq '-');
    }
    return ($code, \@strings);
}

# Text of string N when it is a literal (no interpolation), else undef.
sub literal {
    my ($strings, $index) = @_;
    my $string = $strings->[$index] or return;
    return if $string->{interpolating} || $string->{words};
    return $string->{text};
}

# The arguments of a call starting at the current position of $code: the text up to the
# end of the statement or the closing parenthesis of the call.
sub call_arguments {
    my ($code, $at) = @_;
    my $rest = substr($code, $at, 400);
    if ($rest =~ /\A\s*\(/) {
        my $depth = 0;
        my $end = 0;
        for my $i (0 .. length($rest) - 1) {
            my $c = substr($rest, $i, 1);
            $depth++ if $c eq '(';
            $end = $i, last if $c eq ')' && --$depth == 0;
        }
        return substr($rest, 0, $end || length $rest);
    }
    return $rest =~ /\A([^;{}]*)/ ? $1 : '';
}

# Functions (of Module::Runtime, Class::Load, Module::Load) that load the modules named by
# their arguments, and Encode's functions that take an encoding name.
my $LOADER = qr/\b(use_module|require_module|use_package_optimistically|load_class|try_load_class
    |load_optional_class|load_first_existing_class|load|autoload)\b/x;
my $ENCODING_CALL = qr/\b(?:encode|decode|find_encoding|find_mime_encoding|from_to)\b/;

# True when the word matched last is a plain function call: not a method (->name), a
# variable ($name) or a hash key ({name}).
sub plain_call {
    my ($code) = @_;
    my $before = substr($$code, $-[0] > 2 ? $-[0] - 2 : 0, $-[0] > 2 ? 2 : $-[0]);
    return $before !~ /(?:->|[\w\$\@%&{])\z/;
}

# The matches of $re in $$code that do not follow a method arrow, a sigil or a word (so
# "->use", "$require", "reuse" are no loads): [offset, groups...] each. The pattern itself
# starts with words, which the regex engine finds fast; a look-behind in front would make it
# try every position.
sub plain_matches {
    my ($code, $re) = @_;
    my @matches;
    while ($$code =~ /$re/g) {
        my $at = $-[0];
        if ($at > 0 && substr($$code, $at - 1, 1) =~ /[\w:\$\@%&>]/) {
            pos($$code) = $at + 1;
            next;
        }
        push @matches, [$at, map { defined $-[$_] ? substr($$code, $-[$_], $+[$_] - $-[$_]) : undef } 1 .. $#+];
    }
    return @matches;
}

# Finds the loads in one file's source. Returns a hash:
#   modules   => { name => how }           modules named by bareword or "Foo/Bar.pm"
#   files     => { "path" => how }         files named by require/do with a literal path
#   encodings => { name => how }           encoding names in calls and :encoding() layers
#   digests   => { algorithm => 1 }        Digest->new("...")
#   pluggable => [ [package, [paths]] ]    use Module::Pluggable, with search_path if literal
#   literals  => [ [text, key], ... ]      every literal string (and qw word), with the
#                                          word it follows (see below), or ''
sub scan_source {
    my ($source, $found, $depth) = @_;
    $found //= { modules => {}, files => {}, encodings => {}, digests => {}, pluggable => [], literals => [] };
    $depth //= 0;
    my ($code, $strings) = tokenize($source);

    for (plain_matches(\$code, qr/(require|use|no)\s+($NAME)/)) {
        my (undef, $how, $module) = @$_;
        $found->{modules}{$module} //= $how;
    }
    for (plain_matches(\$code, qr/(require|do)\s*\(?\s*$STR/)) {
        my ($how, $text) = ($_->[1], literal($strings, $_->[2]));
        next unless defined $text;
        if ($text =~ m{\A(\w+(?:/\w+)*)\.pm\z}) {
            (my $module = $1) =~ s{/}{::}g;
            $found->{modules}{$module} //= "$how \"$text\"";
        } elsif ($text =~ /\S/ && $text !~ /\n/) {
            $found->{files}{$text} //= $how;
        }
    }
    # Scripts the program runs as perl through $^X (system, exec, backticks, pipes) under a
    # literal path: the executable runs them with the bundle's modules, so theirs count too.
    while ($code =~ /\$(?:\^X|_ X)\b([^;]*)/g) {    # (the tokenizer reads $^X as $^ and X)
        my $rest = $1;
        while ($rest =~ /$STR/g) {
            my $text = literal($strings, $1);
            $found->{files}{$text} //= '$^X' if defined $text && $text =~ m{\A[\w./-]+\.(?:pl|t)\z};
        }
    }
    for my $string (@$strings) {
        next if $string->{words} || $string->{text} !~ /\$\^X\b(.*)/s;
        my $rest = $1;
        $found->{files}{$1} //= '$^X' while $rest =~ m{(?<![\w\$])([\w./-]+\.(?:pl|t))\b}g;
    }
    for (plain_matches(\$code, qr/use\s+if\b([^;]*)/)) {
        my $arguments = $_->[1];
        if ($arguments =~ /,\s*(?:$STR|($NAME))\s*(?:=>|,|;|\z)/) {
            my $module = defined $1 ? literal($strings, $1) : $2;
            $found->{modules}{$module} //= 'use if' if defined $module;
        }
    }
    for (plain_matches(\$code, qr/eval\s*[({]?\s*$STR/)) {
        my $string = $strings->[ $_->[1] ];
        scan_source($string->{text}, $found, $depth + 1) if $depth < 3;
    }
    while ($code =~ /$LOADER/g) {
        my $how = $1;
        next unless plain_call(\$code) || substr($code, $-[0] - 2, 2) eq '::';
        my $arguments = call_arguments($code, pos $code);
        for my $item (split /,|=>/, $arguments) {
            my $module;
            if ($item =~ /\A[\s(]*$STR\s*\z/) {
                $module = literal($strings, $1);
            } elsif ($item =~ /\A[\s(]*($NAME)\s*\)?\s*\z/) {
                $module = $1;
            }
            last unless defined $module;
            $found->{modules}{$module} //= $how;
        }
    }
    while ($code =~ /->\s*(?:require|use)\b/g) {    # UNIVERSAL::require
        my $before = substr($code, $-[0] > 100 ? $-[0] - 100 : 0, $-[0] > 100 ? 100 : $-[0]);
        $found->{modules}{$1} //= '->require' if $before =~ /(?<![\w:\$\@%&])($NAME)\s*\z/;
    }
    while ($code =~ /$ENCODING_CALL/g) {
        next unless plain_call(\$code) || substr($code, $-[0] - 2, 2) eq '::';
        my $arguments = call_arguments($code, pos $code);
        my @items = split /,|=>/, $arguments;
        for my $item (@items[0 .. ($#items < 2 ? $#items : 2)]) {
            next unless $item =~ /\A[\s(]*$STR\s*\)?\s*\z/;
            my $text = literal($strings, $1);
            $found->{encodings}{$text} //= 'call' if defined $text && length $text < 40;
        }
    }
    while ($code =~ /\bDigest\s*->\s*new\s*\(\s*$STR/g) {
        my $text = literal($strings, $1);
        $found->{digests}{$text} = 1 if defined $text;
    }
    for (plain_matches(\$code, qr/use\s+Module::Pluggable\b([^;]*)/)) {
        my ($at, $options) = @$_;
        my $package = 'main';
        my $before = substr($code, 0, $at);
        $package = $1 while $before =~ /\bpackage\s+($NAME)/g;
        my @paths;
        if ($options =~ /search_path\s*=>\s*(\[[^\]]*\]|$STR)/) {
            my $list = $1;
            while ($list =~ /$STR/g) {
                my $string = $strings->[$1];
                push @paths, $string->{words} ? @{ $string->{words} } : ($string->{interpolating} ? () : $string->{text});
            }
        }
        push @{ $found->{pluggable} }, [$package, \@paths];
    }
    # The word a literal follows, if any: a hash key or named argument (locale => 'fr'), or
    # the function or method it is the first argument of (set_locale('fr')).
    my @key;
    # Found from the "=>" or "(" before a literal, which are rarer than words.
    while ($code =~ /(?:=>|\()\s*(?=$STR)/g) {
        my ($index, $at) = ($1, $-[0]);
        my $before = substr($code, $at > 100 ? $at - 100 : 0, $at > 100 ? 100 : $at);
        next unless $before =~ /(?:\b(\w+)|$STR)\s*\z/;
        my ($word, $key_string) = ($1, $2);
        $word = literal($strings, $key_string) if !defined $word && defined $key_string;
        $key[$index] = $word if defined $word && $word =~ /\A\w+\z/;
    }
    for my $index (0 .. $#$strings) {
        my $string = $strings->[$index];
        if (!$string->{words} && $string->{text} =~ /:encoding\(([^)]+)\)/) {
            $found->{encodings}{$1} //= 'layer';
        }
        if ($string->{words}) {
            for my $word (@{ $string->{words} }) {
                $found->{encodings}{$1} //= 'layer' if $word =~ /\A:encoding\(([^)]+)\)\z/;
            }
            push @{ $found->{literals} }, map { [$_, ''] } @{ $string->{words} };
        } elsif (!$string->{interpolating} && length $string->{text} < 200) {
            push @{ $found->{literals} }, [$string->{text}, $key[$index] // ''];
        }
    }
    return $found;
}

1;
