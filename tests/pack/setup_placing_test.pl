# The set-up code's routines that put bundled files on disk (a shared object's copy, the
# module tree) hold the cache's safety rules: only directories and files of this user that
# nobody else can write to are used, nothing is written through a link that is already
# there, and a copy of the wrong size is written again. This runs those routines, taken from
# setup.pl, against real directories, with the launcher's functions stood in.
# Usage: perl setup_placing_test.pl SETUP_PL
use strict;
use warnings;
use Test::More;
use File::Temp ();

my $setup_file = shift or die "usage: $0 SETUP_PL\n";
open my $fh, '<', $setup_file or die "$setup_file: $!\n";
my $setup = do { local $/; <$fh> };

# The bundle the routines read from, and the launcher's functions they call.
our %bundle;
our $temp_root;
{
    no warnings 'once';
    *main::INC = sub { $bundle{ $_[0] } };
    *Ferrule::_length = sub { length($bundle{ $_[0] } // '') };
    *Ferrule::_clean = sub { 0 };
    *Ferrule::get_temp_dir = sub { defined $temp_root ? $temp_root : die "no temporary directory\n" };
    *Ferrule::Setup::later = sub { };
    *Ferrule::_noexec = sub { 0 };
    no warnings 'redefine';
    # A library "loads" when its file holds the bundle's bytes.
    *DynaLoader::dl_load_file = sub { (read_text($_[0]) // '') eq $bundle{'auto/Foo/Foo.so'} ? "handle:$_[0]" : undef };
}
# Compiles the named sections of the code after __END__, as the set-up code does. The
# common section is compiled again for each case: it asks for the temporary directory once.
sub compile {
    for my $section (@_) {
        $setup =~ /^#section \Q$section\E\n(.*?)^#section /ms or die "no section $section in $setup_file\n";
        # (As the set-up code is: without strict, in its own package.)
        eval "no strict; package Ferrule::Setup;\n#line 1 \"$section\"\n$1; 1" or die $@;
    }
}
compile(qw(common xs xs_more tree));

sub fresh_root {
    my $base = File::Temp::tempdir(CLEANUP => 1);
    chmod 0700, $base;
    return "$base/";
}
sub write_text { open my $out, '>', $_[0] or die "$_[0]: $!"; print $out $_[1]; close $out }
sub read_text { open my $in, '<', $_[0] or return undef; local $/; scalar <$in> }
sub inode { (lstat $_[0])[1] }

%bundle = ('auto/Foo/Foo.so' => "shared object bytes\n");
my ($entry, $digest) = ('auto/Foo/Foo.so', 'd41d8cd98f00b204e9800998ecf8427e');

# Each case prepares the temporary root, then calls place(); `placed` says whether a path
# comes back; `check` looks at what is on disk afterwards.
my @cases = (
    {   name => 'first use: directory made, file written',
        placed => 1,
        check => sub {
            my ($root, $path) = @_;
            is(read_text($path), $bundle{$entry}, 'the entry\'s bytes');
            is((stat "$root$digest")[2] & 07777, 0755, 'directory mode');
        } },
    {   name => 'a copy of the right size is reused, not written again',
        prepare => sub { Ferrule::Setup::place($entry, $digest); $_[1]{inode} = inode("$_[0]$digest/Foo.so") },
        placed => 1,
        check => sub { is(inode($_[1]), $_[2]{inode}, 'same file') } },
    {   name => 'a copy cut short is written again',
        prepare => sub { mkdir "$_[0]$digest", 0755; write_text("$_[0]$digest/Foo.so", "short") },
        placed => 1,
        check => sub { is(read_text($_[1]), $bundle{$entry}, 'whole again') } },
    {   name => 'asked again: written again even at the right size',
        prepare => sub { Ferrule::Setup::place($entry, $digest); $_[1]{inode} = inode("$_[0]$digest/Foo.so") },
        again => 1,
        placed => 1,
        check => sub { isnt(inode($_[1]), $_[2]{inode}, 'a new file') } },
    {   name => 'a link at the file\'s place is replaced, its target untouched',
        prepare => sub {
            my ($root, $state) = @_;
            $state->{victim} = "${root}victim";
            write_text($state->{victim}, 'x' x length $bundle{$entry});    # the right size, too
            mkdir "$root$digest", 0755;
            symlink $state->{victim}, "$root$digest/Foo.so" or die $!;
        },
        placed => 1,
        check => sub {
            my ($root, $path, $state) = @_;
            ok(!-l $path && -f $path, 'a regular file now');
            is(read_text($state->{victim}), 'x' x length $bundle{$entry}, 'target unchanged');
        } },
    {   name => 'a leftover temporary file of this process id is cleared first',
        prepare => sub { mkdir "$_[0]$digest", 0755; write_text("$_[0]$digest/Foo.so.$$.tmp", "crashed") },
        placed => 1,
        check => sub { ok(!-e "$_[1].$$.tmp", 'no temporary file left') } },
    {   name => 'a directory others can write to is not used',
        prepare => sub { mkdir "$_[0]$digest"; chmod 0777, "$_[0]$digest" },
        placed => 0,
        check => sub { ok(!-e "$_[0]$digest/Foo.so", 'nothing written') } },
    {   name => 'a directory that is a link is not used',
        prepare => sub { mkdir "$_[0]elsewhere", 0755; symlink "$_[0]elsewhere", "$_[0]$digest" or die $! },
        placed => 0,
        check => sub { ok(!-e "$_[0]elsewhere/Foo.so", 'nothing written through the link') } },
    {   name => 'a file that is not the bundle\'s gives nothing',
        entry => 'auto/Bar/Bar.so',
        placed => 0 },
    {   name => 'no temporary directory gives nothing',
        no_root => 1,
        placed => 0 },
);
if ($> == 0) {
    push @cases, {
        name => 'a directory of another user is not used',
        prepare => sub { mkdir "$_[0]$digest", 0755; chown scalar(getpwnam 'nobody'), -1, "$_[0]$digest" or die $! },
        placed => 0,
        check => sub { ok(!-e "$_[0]$digest/Foo.so", 'nothing written') } };
}

for my $case (@cases) {
    subtest $case->{name} => sub {
        my $root = fresh_root();
        local $temp_root = $root;
        compile('common');
        my %state;
        $case->{prepare}->($root, \%state) if $case->{prepare};
        if ($case->{no_root}) {
            $temp_root = undef;
            compile('common');
        }
        my $path = Ferrule::Setup::place($case->{entry} // $entry, $digest, $case->{again});
        if ($case->{placed}) {
            is($path, "$root$digest/Foo.so", 'placed at its digest\'s directory');
        } else {
            is($path, undef, 'not placed');
        }
        $case->{check}->($root, $path, \%state) if $case->{check};
    };
}

# Loading a shared object takes its copy on disk only where place() would, and falls back
# to an in-memory file when no directory is safe.
my @load_cases = (
    {   name => 'a sound copy is loaded as it is',
        prepare => sub { Ferrule::Setup::place($entry, $digest); $_[1]{inode} = inode("$_[0]$digest/Foo.so") },
        from_disk => 1,
        check => sub { is(inode($_[0]), $_[1]{inode}, 'not written again') } },
    {   name => 'a copy in a directory others can write to is not loaded',
        prepare => sub {
            mkdir "$_[0]$digest";
            chmod 0777, "$_[0]$digest";
            write_text("$_[0]$digest/Foo.so", $bundle{$entry});
        },
        from_disk => 0 },
    {   name => 'a copy of another user is not loaded',
        prepare => sub {
            mkdir "$_[0]$digest", 0755;
            write_text("$_[0]$digest/Foo.so", $bundle{$entry});
            chown scalar(getpwnam 'nobody'), -1, "$_[0]$digest/Foo.so" or die $!;
        },
        root_only => 1,
        from_disk => 1,
        check => sub { is((lstat $_[0])[4], $>, 'written again as ours') } },
    {   name => 'a damaged copy of the right size is written again',
        prepare => sub { mkdir "$_[0]$digest", 0755; write_text("$_[0]$digest/Foo.so", 'x' x length $bundle{$entry}) },
        from_disk => 1 },
);
%bundle = ('auto/Foo/Foo.so' => "shared object bytes\n");
for my $case (@load_cases) {
    next if $case->{root_only} && $> != 0;
    subtest "load: $case->{name}" => sub {
        my $root = fresh_root();
        local $temp_root = $root;
        compile('common');
        my %state;
        $case->{prepare}->($root, \%state);
        my ($libref, $path) = Ferrule::Setup::load($entry, $digest, 0);
        is($libref, "handle:$path", 'loaded');
        if ($case->{from_disk}) {
            is($path, "$root$digest/Foo.so", 'from its copy on disk');
            $case->{check}->($path, \%state) if $case->{check};
        } else {
            like($path, qr{\A/proc/self/fd/\d+\z}, 'from memory');
        }
    };
}

# The module tree: written once, complete, under the digest; an incomplete tree left
# behind is not used; a tree directory others can write to is not used.
%bundle = ('A.pm' => "package A; 1;\n", 'A/B.pm' => "package A::B; 1;\n", 'A/share/x.txt' => "data\n");
my @tree = ('treedigest', sort keys %bundle);
my @tree_cases = (
    {   name => 'first use: every file under its name, marked complete',
        written => 1,
        check => sub {
            my ($dir) = @_;
            is(read_text("$dir/$_"), $bundle{$_}, $_) for sort keys %bundle;
            ok(-f "$dir/.complete", 'marked complete');
            ok(!glob("$dir.*.tmp"), 'no temporary directory left');
        } },
    {   name => 'a complete tree is reused',
        prepare => sub { Ferrule::Setup::write_tree(@tree); $_[1]{inode} = inode("$_[0]treedigest/A.pm") },
        written => 1,
        check => sub { is(inode("$_[0]/A.pm"), $_[1]{inode}, 'same file') } },
    {   name => 'an incomplete tree in the way is not used',
        prepare => sub { mkdir "$_[0]treedigest", 0755; write_text("$_[0]treedigest/A.pm", "half") },
        written => 0 },
    {   name => 'a tree directory others can write to, holding their files, is not used',
        prepare => sub {
            mkdir "$_[0]treedigest";
            chmod 0777, "$_[0]treedigest";
            write_text("$_[0]treedigest/A.pm", "planted");
        },
        written => 0 },
    {   name => 'an empty one is replaced by a tree of our own',
        prepare => sub { mkdir "$_[0]treedigest"; chmod 0777, "$_[0]treedigest" },
        written => 1,
        check => sub {
            is((lstat $_[0])[2] & 07777, 0755, 'our mode');
            is(read_text("$_[0]/A.pm"), $bundle{'A.pm'}, 'our file');
        } },
);
for my $case (@tree_cases) {
    subtest "tree: $case->{name}" => sub {
        my $root = fresh_root();
        local $temp_root = $root;
        compile('common');
        my %state;
        $case->{prepare}->($root, \%state) if $case->{prepare};
        my $dir = Ferrule::Setup::write_tree(@tree);
        if ($case->{written}) {
            is($dir, "${root}treedigest", 'the tree\'s directory');
            $case->{check}->($dir, \%state) if $case->{check};
        } else {
            is($dir, undef, 'not used');
        }
    };
}

done_testing();
