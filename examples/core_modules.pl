#!/usr/bin/perl
# Loads about twenty core modules and uses each a little: the start-up benchmark's
# "module-heavy script".
use strict;
use warnings;
use Carp qw(croak);
use Cwd qw(getcwd);
use Data::Dumper;
use Digest::MD5 qw(md5_hex);
use Encode qw(encode_utf8);
use Fcntl qw(:flock);
use File::Basename qw(basename dirname);
use File::Spec;
use File::Temp ();
use Getopt::Long qw(GetOptionsFromArray);
use IO::File;
use IO::Handle;
use List::Util qw(sum max);
use POSIX qw(floor);
use Scalar::Util qw(blessed reftype);
use Storable qw(dclone);
use Text::Wrap qw(wrap);
use Time::HiRes ();
use Time::Local qw(timegm);
use constant GREETING => 'modules loaded';

GetOptionsFromArray([@ARGV], 'quiet' => \my $quiet);
my $data = dclone({ list => [1 .. 5] });
my @facts = (
    GREETING,
    sum(@{ $data->{list} }), max(3, 9), floor(2.5), md5_hex(encode_utf8("x")),
    basename('/a/b.txt'), dirname('/a/b.txt'), File::Spec->catfile('a', 'b'),
    reftype($data), blessed(IO::Handle->new) // '', timegm(0, 0, 0, 1, 0, 100), LOCK_EX,
);
local $Data::Dumper::Terse = 1;
local $Data::Dumper::Indent = 0;
print wrap('', '  ', join(' ', @facts)), "\n", Dumper($data), "\n" unless $quiet;
