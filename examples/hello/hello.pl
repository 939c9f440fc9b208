#!/usr/bin/perl
# The example program the demo packs: a script, one module of its own and a core module.
use strict;
use warnings;
use FindBin;
use lib "$FindBin::Bin/lib";
use Hello::Greeting qw(greeting);
use List::Util qw(sum);

my @numbers = @ARGV ? @ARGV : (1, 2, 3);
print greeting('Ferrule'), "\n";
print "The sum of @numbers is ", sum(@numbers), ".\n";
