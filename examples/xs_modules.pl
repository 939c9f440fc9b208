#!/usr/bin/perl
# Uses the common XS modules: a packed copy must give the same output as `perl xs_modules.pl`.
# Reads JSON from standard input: {"words": [...], "numbers": [...]}.
use strict;
use warnings;
use List::Util qw(sum max first shuffle);
use POSIX qw(floor ceil strftime);
use Storable qw(freeze thaw dclone);
use Digest::MD5 qw(md5_hex);
use Encode qw(encode decode);
use Data::Dumper;
use JSON::XS;

local $/;
my $input = decode_json(<STDIN> // '{}');
my @numbers = @{ $input->{numbers} // [] };
my @words = @{ $input->{words} // [] };

printf "sum=%s max=%s first_even=%s\n", sum(0, @numbers), max(@numbers) // 'none',
    (first { $_ % 2 == 0 } @numbers) // 'none';
printf "floor=%d ceil=%d date=%s\n", floor(2.7), ceil(2.1), strftime('%Y-%m-%d', gmtime(86400 * 365));
my $copy = thaw(freeze({ words => \@words }));
print "thawed=", join(',', @{ $copy->{words} }), "\n";
print "md5=", md5_hex(join ' ', @words), "\n";
my $latin1 = encode('iso-8859-1', "caf\x{e9}");
print "latin1_length=", length($latin1), " roundtrip=", decode('iso-8859-1', $latin1) eq "caf\x{e9}" ? 'ok' : 'bad', "\n";
my $cp1252 = encode('cp1252', "\x{20ac}");
print "cp1252=", sprintf('%vX', $cp1252), "\n";
local $Data::Dumper::Sortkeys = 1;
local $Data::Dumper::Indent = 1;
print Dumper(dclone({ count => scalar @words, words => \@words }));
print JSON::XS->new->canonical->encode({ sum => sum(0, @numbers), words => [sort @words] }), "\n";
warn "done with ", scalar(@words), " words\n";
exit(@words ? 0 : 3);
