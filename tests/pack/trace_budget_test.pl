# The tracer (tools/pack/trace_deps.pl) loading the modules the static scan found: every one
# without a budget; with one, it stops once the process has grown past it, loads at least
# one, and names the rest LEFT for the packer's next process; PEAK is its largest size.
# Usage: perl trace_budget_test.pl TRACE_DEPS_PL
use strict;
use warnings;
use Test::More;
use File::Temp ();
use File::Copy ();

my $tracer = shift or die "usage: $0 TRACE_DEPS_PL\n";
my $dir = File::Temp::tempdir(CLEANUP => 1);
File::Copy::copy($tracer, "$dir/FerrulePackTrace.pm") or die "copy: $!\n";
mkdir "$dir/lib";
mkdir "$dir/lib/Found";
# Each module holds about 2 MB once loaded.
for my $name (qw(A B C)) {
    open my $fh, '>', "$dir/lib/Found/$name.pm" or die "$!\n";
    print $fh "package Found::$name;\nour \$big = 'x' x (2 * 1024 * 1024);\n1;\n";
    close $fh or die "$!\n";
}

sub trace {
    my ($budget) = @_;
    local $ENV{FERRULE_TRACE_OUT} = "$dir/out";
    local $ENV{FERRULE_TRACE_OPTIONAL} = "Found::A\nFound::B\nFound::C\n";
    local $ENV{FERRULE_TRACE_BUDGET} = $budget;
    unlink "$dir/out";
    system($^X, "-I$dir", "-I$dir/lib", '-MFerrulePackTrace', '-c', '-e', '1') == 0 or die "the tracer failed\n";
    open my $fh, '<', "$dir/out" or die "no trace: $!\n";
    my %found = (INC => [], LEFT => [], PEAK => []);
    while (my $line = <$fh>) {
        chomp $line;
        my ($kind, @fields) = split /\t/, $line;
        push @{ $found{$kind} }, $fields[0] if $found{$kind};
    }
    return \%found;
}

my $all = trace('');
is_deeply([grep { m{\AFound/} } @{ $all->{INC} }], [qw(Found/A.pm Found/B.pm Found/C.pm)], 'no budget: every module loads');
is_deeply($all->{LEFT}, [], 'no budget: none left');
cmp_ok($all->{PEAK}[0] // 0, '>', 6 * 1024, 'PEAK counts what the modules hold (kB)');

my $tight = trace(1);
is_deeply([grep { m{\AFound/} } @{ $tight->{INC} }], ['Found/A.pm'], 'a budget already passed: the first module only');
is_deeply($tight->{LEFT}, [qw(Found::B Found::C)], 'the others are left, in order');

# A budget between: stops after the module that passes it.
my $start = trace(1)->{PEAK}[0];
my $between = trace($start + 1024);
is_deeply([grep { m{\AFound/} } @{ $between->{INC} }], [qw(Found/A.pm Found/B.pm)], 'stops once past the budget');
is_deeply($between->{LEFT}, ['Found::C'], 'the rest is left');
done_testing();
