#!/usr/bin/perl
# make_man.pl FERRULE VERB|- IN.pod OUT.1.gz VERSION
#
# Turns a manual page written in POD into a gzipped man page. A paragraph "=for ferrule-help"
# in the POD becomes the verb's own `ferrule VERB --help` text (or `ferrule --help` for "-"),
# so that the options a manual page lists are always those the program takes.
use strict;
use warnings;
use IO::Compress::Gzip qw(gzip $GzipError);
use Pod::Man;

my ($ferrule, $verb, $in, $out, $version) = @ARGV;
die "usage: make_man.pl FERRULE VERB|- IN.pod OUT.1.gz VERSION\n" unless defined $version;

open my $fh, '<', $in or die "make_man.pl: $in: $!\n";
my $pod = do { local $/; <$fh> };
close $fh;

if ($pod =~ /^=for ferrule-help\s*$/m) {
    my @command = ($ferrule, $verb eq "-" ? () : $verb, "--help");
    open my $help, '-|', @command or die "make_man.pl: cannot run @command: $!\n";
    my $text = do { local $/; <$help> };
    close $help or die "make_man.pl: @command failed\n";
    # A verbatim block: every line indented, blank lines kept inside the block.
    $text =~ s/^/    /mg;
    $text =~ s/^\s+$//mg;
    $pod =~ s/^=for ferrule-help\s*$/$text/m;
}

(my $name = $in) =~ s{.*/|\.pod$}{}g;
my $parser = Pod::Man->new(
    name    => uc $name,
    section => 1,
    center  => 'Ferrule',
    release => "ferrule $version",
    date    => '',    # the same bytes from every build
    errors  => 'die',
);
my $man = '';
$parser->output_string(\$man);
$parser->parse_string_document($pod);
die "make_man.pl: $in: POD errors\n" if $parser->any_errata_seen;
# -n: no name or time in the header, as Debian's packages gzip their pages.
gzip(\$man => $out, Minimal => 1, -Level => 9) or die "make_man.pl: $out: $GzipError\n";
