"""Real programs: installed Debian scripts and small drivers that use installed modules the
way real programs do. Each is packed once with default options and run with the system's Perl
hidden; every run must print the same standard output and error and exit with the same status
as the same program run by perl (after the program's own name and directories are rewritten
the same way on both sides, see harness.Rewriter)."""

import dataclasses
import os
import shutil
import struct
import zlib

import harness


@dataclasses.dataclass
class Run:
    label: str
    args: list = dataclasses.field(default_factory=list)
    stdin: bytes = None
    env: dict = dataclasses.field(default_factory=dict)
    status: int = 0          # the status perl's run must end with for the comparison to count
    normalize: list = dataclasses.field(default_factory=list)   # [(regex, replacement)], both sides


@dataclasses.dataclass
class Case:
    name: str                # also the program's file name: bin/NAME
    kind: str
    packages: list
    runs: list
    program: str = ""        # an installed script to pack...
    source: str = ""         # ...or the text of a driver script
    files: dict = dataclasses.field(default_factory=dict)      # input data, in both run directories
    libfiles: dict = dataclasses.field(default_factory=dict)   # the program's own modules: beside
    # the script for perl and the packer, absent where the packed program runs


def _png_with_text():
    """A 2x1 RGB PNG with a tEXt chunk, made here (exiftool's input)."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    raw = b"\x00" + b"\xff\x00\x00" + b"\x00\x00\xff"
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 2, 1, 8, 2, 0, 0, 0))
            + chunk(b"tEXt", b"Author\x00Ferrule compat suite")
            + chunk(b"tEXt", b"Comment\x00two pixels, red and blue")
            + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


MESSY_PERL = b"""use strict;my %h=(one=>1,two=>2);
for my $k(sort keys %h){if($h{$k}>1){print "$k\\n";}else{print "small $k\\n"}}
sub add{my($a,$b)=@_;return $a+$b}
"""

POD_GOOD = b"""=head1 NAME

good - a document without faults

=head1 DESCRIPTION

Some text with a L<link|perlpod> and B<bold>.

=cut
"""

POD_BAD = b"""=head1 NAME

bad - a document with faults

=over 4

=item one

=head2 Inside a list

=back

=head1 BROKEN

Text with E<unknownentity> and an unterminated B<bold.

=cut
"""

GETOPT_PODUSAGE = r"""#!/usr/bin/perl
use strict;
use warnings;
use Getopt::Long qw(GetOptions);
use Pod::Usage qw(pod2usage);

my %opt = (count => 1);
GetOptions(\%opt, 'name=s', 'count=i', 'help|h', 'verbose|v+') or pod2usage(2);
pod2usage(1) if $opt{help};
pod2usage(-message => "$0: --name is required", -exitval => 3) unless defined $opt{name};
print "Hello, $opt{name}!\n" for 1 .. $opt{count};
print "verbosity: ", ($opt{verbose} // 0), "\n";
exit 0;

__END__

=head1 NAME

greet - says hello

=head1 SYNOPSIS

greet --name NAME [--count N] [--verbose]

=head1 OPTIONS

=over 4

=item B<--name> NAME

Whom to greet.

=item B<--count> N

How many times.

=back

=head1 DESCRIPTION

Greets someone, a number of times.

=cut
"""

MOJO_APP = r"""#!/usr/bin/perl
use Mojolicious::Lite -signatures;

get '/' => sub ($c) {
  $c->stash(items => [qw(alpha beta gamma)]);
  $c->render(template => 'index');
};

get '/json' => sub ($c) { $c->render(json => {name => 'ferrule', list => [1, 2, 3], text => "caf\x{e9}"}) };

get '/hello/:who' => sub ($c) { $c->render(text => 'Hello ' . $c->param('who')) } => 'hello';

app->start;
__DATA__

@@ index.html.ep
% layout 'default';
% title 'Items';
<ul>
% for my $item (@$items) {
  <li><%= $item %></li>
% }
</ul>
%= link_to 'Say hello' => hello => {who => 'you'}

@@ layouts/default.html.ep
<!DOCTYPE html>
<html><head><title><%= title %></title></head><body><%= content %></body></html>
"""

MOOSE = r"""#!/usr/bin/perl
use strict;
use warnings;

package Shape::Role::Named {
  use Moose::Role;
  requires 'area';
  has name => (is => 'ro', isa => 'Str', required => 1);
  sub describe { my $s = shift; sprintf '%s with area %.2f', $s->name, $s->area }
}

package Shape::Circle {
  use Moose;
  use Moose::Util::TypeConstraints;
  subtype 'PositiveNum', as 'Num', where { $_ > 0 }, message { "radius must be positive, not $_" };
  with 'Shape::Role::Named';
  has radius => (is => 'ro', isa => 'PositiveNum', required => 1);
  sub area { 3.14159265 * $_[0]->radius ** 2 }
  around describe => sub { my ($orig, $self) = @_; 'circle: ' . $self->$orig() };
  __PACKAGE__->meta->make_immutable;
}

package main;

my $c = Shape::Circle->new(name => 'wheel', radius => 2);
print $c->describe, "\n";
print 'attributes: ', join(',', sort map { $_->name } $c->meta->get_all_attributes), "\n";
print 'does role: ', (Shape::Circle->does('Shape::Role::Named') ? 'yes' : 'no'), "\n";
print 'immutable: ', (Shape::Circle->meta->is_immutable ? 'yes' : 'no'), "\n";
for my $bad ([radius => -1], [radius => 'big']) {
  eval { Shape::Circle->new(name => 'bad', @$bad) };
  my ($first) = split /\n/, "$@";
  $first =~ s/ at \S+ line \d+\.?$//;
  print "type error: $first\n";
}
eval { Shape::Circle->new(radius => 1) };
print 'missing: ', ($@ =~ /(Attribute \(name\) is required)/)[0] // "other: $@", "\n";
"""

MOO_TYPES = r"""#!/usr/bin/perl
use strict;
use warnings;

package Counter::Role {
  use Moo::Role;
  has count => (is => 'rw', default => 0);
  sub bump { my $s = shift; $s->count($s->count + 1); $s }
}

package Counter {
  use Moo;
  use Types::Standard qw(Int ArrayRef Str);
  with 'Counter::Role';
  has limit => (is => 'ro', isa => Int, default => 3);
  has tags => (is => 'ro', isa => ArrayRef[Str], default => sub { [] });
  before bump => sub { die "limit reached\n" if $_[0]->count >= $_[0]->limit };
}

package main;
use Types::Standard qw(Int Num Str ArrayRef HashRef Maybe);
use Type::Params qw(compile);

my $n = Counter->new(tags => ['a', 'b']);
$n->bump->bump;
print 'count: ', $n->count, ' limit: ', $n->limit, ' tags: ', join('/', @{$n->tags}), "\n";
print 'does: ', (Counter->does('Counter::Role') ? 'yes' : 'no'), "\n";
eval { $n->bump->bump };
print "modifier: $@";
for my $bad ([limit => 'x'], [tags => [[]]]) {
  eval { Counter->new(@$bad) };
  my ($first) = split /\n/, "$@";
  $first =~ s/ at \S+ line \d+\.?$//;
  print "type error ($bad->[0]): $first\n";
}
print 'checks: ', join(',', map { Int->check($_) ? 1 : 0 } 1, 'a', 2.5), "\n";
my $type = HashRef[Maybe[ArrayRef[Num]]];
print $type->display_name, ': ', ($type->check({a => [1, 2.5], b => undef}) ? 'ok' : 'no'), "\n";
my $check = compile(Str, Int);
my ($s, $i) = $check->('x', 5);
print "params: $s $i\n";
eval { $check->('x', 'y') };
print 'params error: ', ($@ =~ /^(.*?) at /)[0] // $@, "\n";
"""

XS_DBI = r"""#!/usr/bin/perl
use strict;
use warnings;
use DBI;

my $dbh = DBI->connect('dbi:SQLite:dbname=:memory:', '', '', {RaiseError => 1, PrintError => 0, AutoCommit => 1});
$dbh->do('CREATE TABLE fruit (id INTEGER PRIMARY KEY, name TEXT NOT NULL, price REAL)');
my $ins = $dbh->prepare('INSERT INTO fruit (name, price) VALUES (?, ?)');
$ins->execute(@$_) for ['apple', 1.25], ['banana', 0.5], ['cherry', 4], ["\x{e9}clair", 2.75];
my $rows = $dbh->selectall_arrayref('SELECT id, name, price FROM fruit WHERE price > ? ORDER BY price DESC', {Slice => {}}, 1);
binmode STDOUT, ':encoding(UTF-8)';
printf "%d %s %.2f\n", @$_{qw(id name price)} for @$rows;
my ($count, $sum) = $dbh->selectrow_array('SELECT count(*), sum(price) FROM fruit');
print "count $count sum $sum\n";
print 'sqlite ', ($dbh->{sqlite_version} =~ /^3\.\d+/ ? 'version ok' : 'no version'), "\n";
print 'drivers: ', join(',', grep { $_ eq 'SQLite' } DBI->available_drivers), "\n";
eval { $dbh->do('SELECT * FROM missing_table') };
print 'error: ', ($DBI::errstr =~ /no such table: missing_table/ ? 'no such table' : $DBI::errstr), "\n";
$dbh->disconnect;
"""

XS_FORMATS = r"""#!/usr/bin/perl
use strict;
use warnings;
use Text::CSV_XS;
use JSON::XS;
use YAML::XS ();

my $csv = Text::CSV_XS->new({binary => 1, auto_diag => 1, eol => "\n"});
open my $in, '<:encoding(UTF-8)', 'input.csv' or die "input.csv: $!";
my $header = $csv->getline($in);
my @rows;
while (my $row = $csv->getline($in)) {
  my %r; @r{@$header} = @$row; push @rows, \%r;
}
close $in;
my $json = JSON::XS->new->canonical->pretty;
print $json->encode(\@rows);
my $yaml = YAML::XS::Dump({rows => \@rows, count => scalar @rows});
print $yaml;
my $back = YAML::XS::Load($yaml);
print 'round trip: ', ($back->{count} == @rows ? 'ok' : 'differs'), "\n";
$csv->combine('a,b', 'say "hi"', 3) or die;
print 'combined: ', $csv->string;
my $decoded = decode_json('{"k":[1,2,{"x":null}]}');
print 'decoded: ', scalar @{$decoded->{k}}, ' items, null is ', (defined $decoded->{k}[2]{x} ? 'defined' : 'undef'), "\n";
eval { decode_json('{broken') };
print 'JSON error: ', ($@ =~ /^(.*?) at /)[0] // $@, "\n";
eval { $csv->parse(qq{"unterminated}) or die 'parse failed: ' . ($csv->error_diag)[0] . "\n" };
print $@;
"""

DATA_FORMATS = r"""#!/usr/bin/perl
use strict;
use warnings;
use Data::Dumper;
use Storable qw(nfreeze thaw dclone);
use JSON::PP;
use MIME::Base64 qw(encode_base64 decode_base64);
use Digest::SHA qw(sha256_hex);
use Digest::MD5 qw(md5_hex);
use IO::Compress::Gzip qw(gzip $GzipError);
use IO::Uncompress::Gunzip qw(gunzip $GunzipError);
use Archive::Tar;
use Time::Local qw(timegm);
use POSIX qw(strftime);

my $data = {name => 'ferrule', list => [1, 2, 3], nested => {a => undef, b => 'x'}};
local $Data::Dumper::Sortkeys = 1;
local $Data::Dumper::Indent = 1;
print Dumper($data);
my $copy = thaw(nfreeze($data));
print 'storable: ', JSON::PP->new->canonical->encode($copy), "\n";
print 'dclone: ', (dclone($data)->{list}[2] == 3 ? 'ok' : 'bad'), "\n";
my $b64 = encode_base64("binary\0data\xff", '');
print "base64: $b64 -> ", length(decode_base64($b64)), " bytes\n";
print 'sha256: ', sha256_hex('abc'), "\n";
print 'md5: ', md5_hex('abc'), "\n";
my $text = "line\n" x 100;
gzip(\$text => \my $gz) or die $GzipError;
gunzip(\$gz => \my $plain) or die $GunzipError;
print 'gzip round trip: ', ($plain eq $text ? 'ok' : 'differs'), "\n";
my $tar = Archive::Tar->new;
$tar->add_data('dir/a.txt', "first\n");
$tar->add_data('dir/b.txt', "second\n");
my $tarfile = ($ENV{TMPDIR} // '/tmp') . "/compat-$$.tar.gz";
$tar->write($tarfile, COMPRESS_GZIP) or die $tar->error;
my $read = Archive::Tar->new($tarfile) or die Archive::Tar->error;
print 'tar: ', join(',', sort map { $_->name . '=' . length($_->get_content) } $read->get_files), "\n";
unlink $tarfile;
my $t = timegm(0, 30, 12, 24, 11, 2023);
print "timegm: $t ", strftime('%Y-%m-%dT%H:%M:%SZ', gmtime $t), "\n";
"""

ENCODINGS = r"""#!/usr/bin/perl
use strict;
use warnings;
use Encode qw(encode decode find_encoding);

my $text = "caf\x{e9} \x{65e5}\x{672c} \x{20ac}5";
my @names = @ARGV ? @ARGV : ('shift_jis', 'cp1252', 'UTF-16BE');
for my $name (@names) {
  my $enc = find_encoding($name) or do { print "$name: unknown\n"; next };
  my $bytes = encode($name, $text, sub { sprintf '<U+%04X>', shift });
  my $back = decode($name, $bytes);
  printf "%s (%s): %s | %d chars back\n", $name, $enc->name, unpack('H*', $bytes), length $back;
}
my $name = $names[1] // $names[0];
my $file = ($ENV{TMPDIR} // '/tmp') . "/compat-enc-$$.txt";
open my $out, ">:encoding($name)", $file or die "$file: $!";
print $out "na\x{ef}ve r\x{e9}sum\x{e9}\n";
close $out;
open my $in, '<:raw', $file or die;
local $/;
my $raw = <$in>;
close $in;
unlink $file;
print "layer $name: ", unpack('H*', $raw), "\n";
print 'aliases: ', join(',', map { find_encoding($_) ? find_encoding($_)->name : "$_?" } qw(latin1 sjis UTF16-BE ascii)), "\n";
"""

EXCEPTIONS = r"""#!/usr/bin/perl
use strict;
use warnings;

use Exception::Class (
  'App::Error' => {description => 'a generic application error'},
  'App::Error::NotFound' => {isa => 'App::Error', fields => ['path']},
  'App::Error::Denied' => {isa => 'App::Error', fields => [qw(user action)], alias => 'throw_denied'},
);

sub lookup {
  my $path = shift;
  App::Error::NotFound->throw(error => "no such file", path => $path) if $path =~ /missing/;
  throw_denied(error => 'not allowed', user => 'guest', action => 'read') if $path =~ /secret/;
  return "contents of $path";
}

for my $path (qw(/etc/motd /var/missing /root/secret)) {
  my $r = eval { lookup($path) };
  if (my $e = Exception::Class->caught('App::Error::NotFound')) {
    printf "%s: %s (path %s) isa App::Error: %d\n", ref $e, $e->message, $e->path, $e->isa('App::Error') ? 1 : 0;
  } elsif ($e = Exception::Class->caught('App::Error')) {
    printf "%s: %s (%s wants to %s), description: %s\n", ref $e, $e->error, $e->user, $e->action, $e->description;
  } else {
    print "ok: $r\n";
  }
}
my $e = App::Error->new(error => 'built, not thrown');
print 'fields: ', join(',', App::Error::Denied->Fields), "\n";
print 'frames: ', ($e->trace->frame_count > 0 ? 'some' : 'none'), "\n";
"""

PLUGINS = r"""#!/usr/bin/perl
use strict;
use warnings;
use FindBin;
use lib "$FindBin::Bin/../lib";

package Greeter {
  use Module::Pluggable search_path => ['Greeter::Plugin'], require => 1, sub_name => 'plugins';
}

package main;
use Module::Find qw(findsubmod usesub);

print 'Module::Pluggable: ', join(' ', map { $_->greet } sort { $a cmp $b } Greeter->plugins), "\n";
print 'Module::Find: ', join(' ', sort(findsubmod('Greeter::Plugin'))), "\n";
print 'usesub: ', join(' ', sort(usesub('Greeter::Plugin'))), "\n";
"""

MOJO_LOADER = r"""#!/usr/bin/perl
use strict;
use warnings;
use FindBin;
use lib "$FindBin::Bin/../lib";
use Mojo::Loader qw(find_modules find_packages load_class);

for my $ns ('Greeter::Plugin', 'Mojolicious::Plugin') {
  my @found = sort(find_modules($ns));
  my @failed = grep { load_class($_) } @found;
  print "find_modules $ns: ", scalar(@found), " found, @failed not loaded: @found\n";
}
print 'find_packages: ', join(' ', sort(find_packages('Greeter::Plugin'))), "\n";
"""

PLUGIN_LIB = {
    "lib/Greeter/Plugin/Alpha.pm": "package Greeter::Plugin::Alpha;\nsub greet { 'alpha' }\n1;\n",
    "lib/Greeter/Plugin/Beta.pm": "package Greeter::Plugin::Beta;\nsub greet { 'beta' }\n1;\n",
    "lib/Greeter/Plugin/Gamma/Deep.pm": "package Greeter::Plugin::Gamma::Deep;\nsub greet { 'deep' }\n1;\n",
}

SSLEAY = r"""#!/usr/bin/perl
use strict;
use warnings;
use Net::SSLeay qw(die_now);

Net::SSLeay::load_error_strings();
Net::SSLeay::SSLeay_add_ssl_algorithms();
Net::SSLeay::randomize();
print 'randomize: done, RAND_status ', Net::SSLeay::RAND_status(), "\n";
my $ctx = Net::SSLeay::CTX_new() or die_now('CTX_new');
print 'context: ', ($ctx ? 'made' : 'none'), "\n";
Net::SSLeay::CTX_free($ctx);
print 'version text: ', (Net::SSLeay::SSLeay_version(0) =~ /^OpenSSL \d/ ? 'OpenSSL' : 'other'), "\n";
print 'md5 of abc: ', unpack('H*', Net::SSLeay::MD5('abc')), "\n";
"""

DATETIME = r"""#!/usr/bin/perl
use strict;
use warnings;
use DateTime;

my @zones = @ARGV ? @ARGV : ('Asia/Tokyo');
for my $zone (@zones) {
  my $dt = DateTime->from_epoch(epoch => 1700000000, time_zone => $zone);
  printf "%s: %s %s offset %d dst %d\n", $zone, $dt->strftime('%Y-%m-%d %H:%M:%S %Z'), $dt->day_name,
    $dt->offset, $dt->is_dst;
  my $summer = DateTime->new(year => 2023, month => 7, day => 1, hour => 12, time_zone => $zone);
  printf "  July: %s\n", $summer->strftime('%H:%M %Z (%z)');
}
my $d = DateTime->new(year => 2024, month => 2, day => 29)->add(years => 1);
print 'leap + 1 year: ', $d->ymd, "\n";
my $dur = DateTime->new(year => 2024, month => 3, day => 1) - DateTime->new(year => 2024, month => 1, day => 1);
print 'months/days: ', $dur->in_units('months'), '/', $dur->in_units('days'), "\n";
"""

UNICODE = r"""#!/usr/bin/perl
use strict;
use warnings;
use Unicode::UCD qw(charinfo charblock charscript);
use Unicode::Normalize qw(NFD NFC);
use Unicode::Collate;
use feature 'fc';

binmode STDOUT, ':encoding(UTF-8)';
for my $cp (0x263A, 0xE9, 0x65E5, 0x1F600) {
  my $info = charinfo($cp);
  printf "U+%04X %s category %s block %s script %s\n", $cp, $info->{name}, $info->{category},
    charblock($cp), charscript($cp);
}
print 'Unicode ', Unicode::UCD::UnicodeVersion(), "\n";
my $s = "\x{e9}t\x{e9}";
printf "NFD %d chars, NFC %d chars\n", length NFD($s), length NFC(NFD($s));
my $col = Unicode::Collate->new;
print 'collated: ', join(' ', $col->sort(qw(peach P\x{e9}ch\x{e9} pech apple Apple))), "\n";
print 'props: ', join(',', map { "\x{263A}" =~ $_ ? 1 : 0 } qr/\p{So}/, qr/\p{Letter}/, qr/\p{Block: Miscellaneous Symbols}/), "\n";
print 'uc: ', uc("stra\x{df}e"), ' fc: ', fc("HELLO"), "\n";
"""

CHARNAMES = r"""#!/usr/bin/perl
use strict;
use warnings;
use charnames ();

binmode STDOUT, ':encoding(UTF-8)';
my @names = @ARGV ? @ARGV : ('GREEK SMALL LETTER ALPHA', 'WHITE SMILING FACE', 'LATIN SMALL LETTER E WITH ACUTE');
for my $name (@names) {
  my $cp = charnames::vianame($name);
  my $char = eval qq{"\\N{$name}"};
  die $@ if $@;
  printf "%s: U+%04X %s back: %s\n", $name, $cp, $char, charnames::viacode($cp);
}
printf "string_vianame: %s\n", charnames::string_vianame('SNOWMAN');
print 'unknown: ', (defined charnames::vianame('NO SUCH CHARACTER NAME') ? 'found' : 'undef'), "\n";
"""

WARN_POSIX = r"""#!/usr/bin/perl -w
use strict;
use POSIX qw(floor ceil fmod strftime INT_MAX EXIT_FAILURE);

print 'floor/ceil: ', floor(-2.5), ' ', ceil(2.1), ' fmod ', fmod(7, 3), "\n";
print 'strftime: ', strftime('%Y-%m-%d %H:%M:%S', gmtime(86400 * 365)), "\n";
print 'INT_MAX > 0: ', (INT_MAX > 0 ? 'yes' : 'no'), "\n";
my $undef;
my $joined = 'value: ' . $undef;
print "$joined\n";
warn "a warning of the program's own\n";
exit EXIT_FAILURE;
"""

DOLLAR_X = r"""#!/usr/bin/perl
use strict;
use warnings;

# Runs of $^X that come back here mean $^X names this program rather than a perl: say so
# once and stop instead of starting again and again.
if ($ENV{COMPAT_DOLLAR_X_DEPTH}) {
  print "started again as \$^X with: @ARGV\n";
  exit 3;
}
$ENV{COMPAT_DOLLAR_X_DEPTH} = 1;

my $out = `timeout 20 $^X -e 'print 1+1'`;
print "-e: [$out] status ", $? >> 8, "\n";
$out = `timeout 20 $^X t/helper.pl one two`;
print "helper: [$out] status ", $? >> 8, "\n";
my $status = system('timeout', '20', $^X, '-le', 'print q(list form); exit 4');
print 'system status: ', $status >> 8, "\n";
"""

HELPER_PL = """use strict;
print "helper.pl got @ARGV";
exit 5;
"""

CASES = [
    Case("perltidy", "CLI tool", ["perltidy"], program="/usr/bin/perltidy", runs=[
        Run("formats standard input", ["-npro", "-st", "-se", "-i=2"], stdin=MESSY_PERL),
        Run("reports unbalanced braces", ["-npro", "-st", "-se"], stdin=b"sub { {\n", status=2),
    ]),
    Case("ack", "CLI tool", ["ack"], program="/usr/bin/ack", files={
        "src/one.pl": "use strict;\nmy $needle = 1;\nprint 'haystack';\n",
        "src/two.pm": "package Two;\n# a Needle here\n1;\n",
        "src/notes.txt": "no match here\nneedle in text\n",
    }, runs=[
        Run("search", ["--noenv", "--nocolor", "--sort-files", "-i", "needle", "src"]),
        Run("perl files", ["--noenv", "--sort-files", "-f", "--perl", "src"]),
        Run("counts", ["--noenv", "--sort-files", "-c", "needle", "src"], status=1),  # ack -c ends 1
        Run("no match", ["--noenv", "absent-word", "src"], status=1),
    ]),
    Case("json_pp", "CLI tool", [], program="/usr/bin/json_pp", runs=[
        Run("pretty canonical", ["-json_opt", "pretty,canonical"],
            stdin=b'{"b":[1,2,{"c":null}],"a":"\\u00e9t\\u00e9","t":true}'),
        Run("to Data::Dumper", ["-t", "dumper"], stdin=b'{"k":[1,"two"]}'),
        Run("malformed input", [], stdin=b"hello", status=255),
    ]),
    Case("podchecker", "CLI tool", [], program="/usr/bin/podchecker",
         files={"good.pod": POD_GOOD, "bad.pod": POD_BAD}, runs=[
        Run("clean document", ["good.pod"]),
        Run("faulty document", ["bad.pod"], status=1),
    ]),
    Case("exiftool", "CLI tool", ["libimage-exiftool-perl"], program="/usr/bin/exiftool",
         files={"img.png": _png_with_text()}, runs=[
        Run("PNG tags", ["-s", "-G1", "-PNG:all", "img.png"]),
        Run("JSON", ["-j", "-ImageWidth", "-ImageHeight", "-Author", "-Comment", "img.png"]),
        Run("version", ["-ver"]),
    ]),
    Case("greet", "CLI tool (Getopt::Long, Pod::Usage)", [], source=GETOPT_PODUSAGE, runs=[
        Run("options", ["--name", "Ferrule", "--count", "2", "-v", "-v"]),
        Run("--help", ["--help"], status=1),
        Run("unknown option", ["--bogus"], status=2),
        Run("missing option", [], status=3),
    ]),
    Case("mojo_app", "web (Mojolicious::Lite)", ["libmojolicious-perl"], source=MOJO_APP, runs=[
        Run("get / (templates from __DATA__)", ["get", "/"], env={"MOJO_LOG_LEVEL": "error"}),
        Run("get /json", ["get", "/json"], env={"MOJO_LOG_LEVEL": "error"}),
        Run("404: default not_found template", ["get", "/no/such/page"],
            env={"MOJO_MODE": "production", "MOJO_LOG_LEVEL": "error"},
            normalize=[(r"Request ID: \S+", "Request ID: <ID>")]),
        Run("default static file", ["get", "/mojo/mojo.css"], env={"MOJO_LOG_LEVEL": "error"}),
        Run("routes command", ["routes"]),
    ]),
    Case("moose", "OO (Moose, roles, type constraints)", ["libmoose-perl"], source=MOOSE, runs=[Run("classes")]),
    Case("moo_types", "OO (Moo, roles, Type::Tiny, Types::Standard)", ["libmoo-perl", "libtype-tiny-perl"],
         source=MOO_TYPES, runs=[Run("classes")]),
    Case("dbi_sqlite", "XS (DBI, DBD::SQLite)", ["libdbi-perl", "libdbd-sqlite3-perl"], source=XS_DBI,
         runs=[Run("in-memory database")]),
    Case("xs_formats", "XS (Text::CSV_XS, JSON::XS, YAML::XS)",
         ["libtext-csv-xs-perl", "libjson-xs-perl", "libyaml-libyaml-perl"], source=XS_FORMATS,
         files={"input.csv": "name,qty,note\n\"apple\",3,\"crisp, red\"\nbanana,12,\"say \"\"hi\"\"\"\ncaf\u00e9,1,\n"},
         runs=[Run("csv to json and yaml")]),
    Case("data_formats", "data formats (core modules)", [], source=DATA_FORMATS, runs=[Run("round trips")]),
    Case("encodings", "encodings (Encode, names chosen at run time)", [], source=ENCODINGS, runs=[
        Run("shift_jis, cp1252, UTF-16BE"),
        Run("names from the command line", ["euc-jp", "iso-8859-15", "UTF-32LE", "koi8-r"]),
    ]),
    Case("exceptions", "exceptions (Exception::Class)", ["libexception-class-perl"], source=EXCEPTIONS,
         runs=[Run("throw and catch")]),
    Case("plugins", "plugin discovery (Module::Pluggable, Module::Find)",
         ["libmodule-pluggable-perl", "libmodule-find-perl"], source=PLUGINS,
         libfiles=PLUGIN_LIB, runs=[Run("discover")]),
    Case("mojo_loader", "plugin discovery (Mojo::Loader)", ["libmojolicious-perl"], source=MOJO_LOADER,
         libfiles=PLUGIN_LIB, runs=[Run("find_modules")]),
    Case("ssleay", "XS with AutoLoader (Net::SSLeay)", ["libnet-ssleay-perl"], source=SSLEAY,
         runs=[Run("randomize")]),
    Case("datetime", "DateTime, time zone named at run time", ["libdatetime-perl", "libdatetime-timezone-perl"],
         source=DATETIME, runs=[
        Run("Asia/Tokyo"),
        Run("zones from the command line", ["Europe/Paris", "America/New_York", "Australia/Sydney"]),
    ]),
    Case("unicode", "Unicode data (Unicode::UCD, Unicode::Collate)", [], source=UNICODE,
         runs=[Run("charinfo")]),
    Case("charnames", "charnames at run time", [], source=CHARNAMES, runs=[
        Run("vianame and \\N{}"),
        Run("names from the command line", ["HIRAGANA LETTER A", "EURO SIGN"]),
    ]),
    Case("warn_posix", "#!/usr/bin/perl -w with POSIX", [], source=WARN_POSIX,
         runs=[Run("warnings and exit status", status=1)]),
    Case("dollar_x", "$^X runs perl", [], source=DOLLAR_X, files={"t/helper.pl": HELPER_PL},
         runs=[Run("-e and a helper script")]),
]


@dataclasses.dataclass
class Outcome:
    name: str
    verdict: str
    reason: str = ""
    details: dict = dataclasses.field(default_factory=dict)


def _write(root, files):
    for rel, content in files.items():
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(content.encode() if isinstance(content, str) else content)


def _script_text(case):
    if case.program:
        with open(case.program, "rb") as f:
            return f.read()
    return case.source.lstrip("\n").encode()


def _describe(run_):
    return " ".join(run_.args) if run_.args else "(no arguments)"


def run_case(ctx, case, work):
    """Packs one case and runs each of its runs under perl and packed. Returns one Outcome
    per run."""
    names = ["programs %s: %s" % (case.name, r.label) for r in case.runs]
    prog = os.path.join("bin", case.name)
    # The packer's copy: the script and the program's own modules.
    pack_dir = os.path.join(work, "pack")
    _write(pack_dir, case.libfiles)
    _write(pack_dir, {prog: _script_text(case)})
    pack_env = harness.clean_env(_mkdir(work, "pack-home"), _mkdir(work, "pack-tmp"))
    exe_out = os.path.join(pack_dir, "out", case.name)
    os.makedirs(os.path.dirname(exe_out), exist_ok=True)
    pack_argv = [ctx.ferrule, "pack"] + list(ctx.pack_options) + [prog, "-o", exe_out]
    pack = harness.run(pack_argv, pack_dir, pack_env, os.path.join(work, "out"),
                       timeout=ctx.pack_timeout, name="pack")
    packed_ok = pack.status == 0 and os.path.isfile(exe_out)

    outcomes = []
    for i, r in enumerate(case.runs):
        rw = os.path.join(work, "run%d" % i)
        perl_dir, packed_dir = os.path.join(rw, "perl"), os.path.join(rw, "packed")
        _write(perl_dir, case.files)
        _write(perl_dir, case.libfiles)
        _write(perl_dir, {prog: _script_text(case)})
        perl_env = harness.clean_env(_mkdir(rw, "perl-home"), _mkdir(rw, "perl-tmp"), r.env)
        perl = harness.run(["perl", prog] + r.args, perl_dir, perl_env, os.path.join(rw, "out"),
                           stdin=r.stdin, timeout=ctx.timeout, name="perl")
        if perl.status != r.status or perl.timed_out or perl.runaway:
            outcomes.append(Outcome(names[i], "skip", "perl's run here does not end as the case expects "
                                    "(%s, expected exit %d): %s" % (perl.how_it_ended(ctx.timeout), r.status,
                                                                    harness.tail(perl.stderr, 2))))
            continue
        repro = _reproduce(ctx, case, r, pack_argv)
        if not packed_ok:
            outcomes.append(Outcome(names[i], "fail", "pack fails (%s): %s" % (
                pack.how_it_ended(ctx.pack_timeout), harness.tail(pack.stderr, 3)),
                {"pack_failed": True, "pack_stderr": harness.text(pack.stderr)[-4000:], "repro": repro}))
            continue
        _write(packed_dir, case.files)
        os.makedirs(os.path.join(packed_dir, "bin"), exist_ok=True)
        shutil.copy2(exe_out, os.path.join(packed_dir, prog))
        packed_env = harness.clean_env(_mkdir(rw, "packed-home"), _mkdir(rw, "packed-tmp"), r.env)
        packed = harness.run(ctx.hide_prefix + [prog] + r.args, packed_dir, packed_env,
                             os.path.join(rw, "out"), stdin=r.stdin, timeout=ctx.timeout, name="packed")
        names_ = harness.program_names(prog, prog)
        extra = list(r.normalize) + ctx.inc_rewrites
        rewrite_perl = harness.Rewriter([(perl_dir, "<DIR>"), (perl_env["HOME"], "<HOME>"),
                                         (perl_env["TMPDIR"], "<TMP>")], names_, extra, perl.pid)
        rewrite_packed = harness.Rewriter([(packed_dir, "<DIR>"), (packed_env["HOME"], "<HOME>"),
                                           (packed_env["TMPDIR"], "<TMP>")], names_, extra, packed.pid)
        problems = []
        details = {"repro": repro, "perl_status": perl.how_it_ended(ctx.timeout),
                   "packed_status": packed.how_it_ended(ctx.timeout),
                   "packed_stderr": harness.text(packed.stderr)[:4000],
                   "pack_seconds": round(pack.elapsed, 2)}
        if packed.status != perl.status or packed.timed_out or packed.runaway:
            problems.append("packed %s, perl %s" % (packed.how_it_ended(ctx.timeout), perl.how_it_ended(ctx.timeout)))
        for stream, a, b in (("stdout", perl.stdout, packed.stdout), ("stderr", perl.stderr, packed.stderr)):
            la = rewrite_perl(harness.text(a)).splitlines()
            lb = rewrite_packed(harness.text(b)).splitlines()
            diff = harness.first_difference(
                la, lb, rewrite_perl.without_pid()(harness.text(a)).splitlines(),
                rewrite_packed.without_pid()(harness.text(b)).splitlines())
            if diff is not None:
                j, x, y = diff
                problems.append("%s line %d: perl %r, packed %r" % (
                    stream, j + 1, _cut(x) if x is not None else "(end)", _cut(y) if y is not None else "(end)"))
                details[stream + "_perl"] = "\n".join(la)[:4000]
                details[stream + "_packed"] = "\n".join(lb)[:4000]
        if problems:
            outcomes.append(Outcome(names[i], "fail", "; ".join(problems), details))
        else:
            outcomes.append(Outcome(names[i], "pass", "", details))
    return outcomes


def _cut(s, width=160):
    return s if len(s) <= width else s[:width] + "..."


def _mkdir(base, name):
    path = os.path.join(base, name)
    os.makedirs(path, exist_ok=True)
    return path


def write_case(case, root):
    """Writes a case's files for running it by hand: ROOT/bin/NAME with the program's own
    modules beside it (what perl runs and the packer reads), ROOT/packed/ with the input files
    only (where the packed program runs), and ROOT/input-N, the standard input of run N."""
    _write(root, case.files)
    _write(root, case.libfiles)
    _write(root, {os.path.join("bin", case.name): _script_text(case)})
    _write(os.path.join(root, "packed"), case.files)
    os.makedirs(os.path.join(root, "packed", "bin"), exist_ok=True)
    for i, r in enumerate(case.runs):
        if r.stdin is not None:
            _write(root, {"input-%d" % i: r.stdin})


def _reproduce(ctx, case, r, pack_argv):
    import shlex
    q = shlex.quote
    i = case.runs.index(r)
    envs = "".join("%s=%s " % (k, q(v)) for k, v in r.env.items())
    stdin = "../input-%d" % i if r.stdin is not None else "/dev/null"
    args = (" " + harness.shell_quote(r.args)) if r.args else ""
    return "\n".join([
        "%s --write-case %s /tmp/%s && cd /tmp/%s" % (q(ctx.runner), case.name, case.name, case.name),
        "%s pack %sbin/%s -o packed/bin/%s" % (q(ctx.ferrule), "".join(q(o) + " " for o in ctx.pack_options),
                                                case.name, case.name),
        "cd packed && env -i PATH=%s HOME=$PWD %s%s --hide-perl bin/%s%s <%s" % (
            harness.CLEAN_PATH, envs, q(ctx.runner), case.name, args, stdin),
        "# perl: cd /tmp/%s && env -i PATH=%s HOME=$PWD %sperl bin/%s%s <%s" % (
            case.name, harness.CLEAN_PATH, envs, case.name, args, stdin.replace("../", "")),
    ])
