# Loaded with -M into the perl that compiles (or runs) a program being packed: records every
# file that require and do load and every shared object that DynaLoader or XSLoader loads,
# and writes them to $ENV{FERRULE_TRACE_OUT} when the compile (-c) or the run ends. It loads
# no module itself: whatever it loaded would look like a dependency of the program.
#
# Output lines, tab-separated:
#   INC name path       a file in %INC
#   MISSING name        a file that was looked for and not found
#                       (a file read with `do` is found in @INC and listed as INC)
#   XS module path      a shared object DynaLoader loaded
#   FAILED module error a module (or .pl file) of $ENV{FERRULE_TRACE_REQUIRE} that did not load
#   OPTIONAL module     one of $ENV{FERRULE_TRACE_OPTIONAL} that did not load
#   LEFT module         one of $ENV{FERRULE_TRACE_OPTIONAL} not tried: the process had
#                       grown past $ENV{FERRULE_TRACE_BUDGET} (kB of resident memory)
#   PEAK kB             the largest resident memory of this process so far
#   DATAUTF8 0|1        whether the DATA handle of $ENV{FERRULE_TRACE_DATA} reads UTF-8
#   DIR path            a directory in @INC
#   REQ parent name     the file whose loading required name (its entry name, as INC
#                       gives it): the innermost file being loaded when the require
#                       began, else the file the require statement is in; parent is
#                       empty for the script and "-" for a module the packer asked for
package FerrulePackTrace;

# %ENV is tainted under -T; these values come from the packer.
my ($out) = ($ENV{FERRULE_TRACE_OUT} // '') =~ /\A(.+)\z/s;
# The directory this file is in, which is no directory of the program's.
my $work_dir = __FILE__ =~ m{\A(.*)/[^/]*\z} ? $1 : '.';
# Module names, or library files ending in .pl.
my $loadable = qr{\A([\w:]+|[\w/.-]+\.pl)\z};
my @required = map { /$loadable/ ? $1 : () } split /\n/, $ENV{FERRULE_TRACE_REQUIRE} // '';
my @optional = map { /$loadable/ ? $1 : () } split /\n/, $ENV{FERRULE_TRACE_OPTIONAL} // '';
# Resident memory (kB) past which no more of @optional are loaded (0: no limit); at least
# one is loaded in every process, so that a run of the packer's always gets further.
my ($budget) = ($ENV{FERRULE_TRACE_BUDGET} // '') =~ /\A(\d+)\z/;
my %looked_for;
# Who asked for each file first: [name, parent], the parent as a require frame's file name
# ("name:Foo/Bar.pm"), a file path ("path:/x/Foo.pm"), the script (''), or the packer ('-').
my @required_by;
our $loading;
unshift @INC, sub {
    $looked_for{$_[1]} = 1;
    my ($parent, $path);
    for (my $i = 0; my @frame = caller($i); $i++) {
        if ($frame[7]) {
            $parent = "name:$frame[6]";
            last;
        }
        $path //= "path:$frame[1]" unless $frame[1] =~ /\A\(eval \d+\)/ || $frame[1] eq __FILE__;
    }
    push @required_by, [$_[1], $parent // ($loading ? '-' : $path // '')];
    return;
};

# Files the packer was told to go on without: an empty module each, so the compile goes on.
my %stub = map { $_ => 1 } split /\n/, $ENV{FERRULE_TRACE_STUB} // '';
push @INC, sub { return unless $stub{$_[1]}; my $text = "1;\n"; return \$text };

# A file that calls exit while it loads must not end the trace.
sub load {
    my ($name) = @_;
    local *CORE::GLOBAL::exit = sub { die "exit while loading\n" };
    local $loading = 1;
    return $name =~ /\.pl\z/ ? eval { require $name; 1 } : eval "require $name; 1";
}

# The file that a %INC entry loaded, and the name to bundle it under. A value counts only
# when it is an existing file whose path ends with the name: modules also put other things
# there (the file that declared them, "(set by Moose)", a path that does not exist). Then
# the name is looked for in @INC, and when no file has it the module was made in memory and
# needs no entry. A file loaded by an absolute path inside an @INC directory is bundled
# under its name relative to that directory.
sub module_file {
    my ($name, $value, @dirs) = @_;
    if ($name =~ m{\A/}) {
        return unless -f $name;
        for my $dir (@dirs) {
            my $prefix = $dir =~ m{/\z} ? $dir : "$dir/";
            return (substr($name, length $prefix), $name) if index($name, $prefix) == 0;
        }
        return ($name, $name);
    }
    return ($name, $value)
        if defined $value && !ref $value && -f $value && substr($value, -length $name) eq $name;
    my ($path) = grep { -f } map { "$_/$name" } @dirs;
    return defined $path ? ($name, $path) : ();
}

# A field of /proc/self/status in kB (VmRSS, VmHWM), 0 where there is none.
sub memory_kb {
    my ($field) = @_;
    open my $fh, '<', '/proc/self/status' or return 0;
    while (my $line = <$fh>) {
        return $1 if $line =~ /\A\Q$field\E:\s*(\d+)/;
    }
    return 0;
}

my $written;
sub write_trace {
    return if $written++ || !defined $out;
    my (@failed, @optional_failed, @left);
    for my $module (@required) {
        next if load($module);
        (my $error = $@) =~ s/\n.*//s;
        push @failed, "$module\t$error";
    }
    for my $i (0 .. $#optional) {
        if ($budget && $i > 0 && memory_kb('VmRSS') > $budget) {
            @left = @optional[$i .. $#optional];
            last;
        }
        push @optional_failed, $optional[$i] unless load($optional[$i]);
    }
    open my $fh, '>', $out or die "ferrule trace: can't write $out: $!\n";
    my @dirs = grep { !ref && $_ ne $work_dir && -d } @INC;
    for my $name (sort keys %INC) {
        next if $name eq 'FerrulePackTrace.pm';
        my ($entry, $path) = module_file($name, $INC{$name}, @dirs);
        print $fh "INC\t$entry\t$path\n" if defined $entry;
    }
    # Looked for but not in %INC: files read with `do`, which leaves %INC alone, or missing.
    for my $name (sort keys %looked_for) {
        next if defined $INC{$name};
        my ($path) = grep { -f } map { "$_/$name" } @dirs;
        print $fh defined $path ? "INC\t$name\t$path\n" : "MISSING\t$name\n";
    }
    print $fh "DIR\t$_\n" for @dirs;
    my %entry_of_path;
    for my $name (keys %INC) {
        my ($entry, $path) = module_file($name, $INC{$name}, @dirs);
        $entry_of_path{$INC{$name}} = $entry if defined $entry && defined $INC{$name} && !ref $INC{$name};
    }
    my %said;
    for my $pair (@required_by) {
        my ($name, $parent) = @$pair;
        next unless defined $INC{$name} || defined $looked_for{$name};
        my ($entry) = module_file($name, $INC{$name}, @dirs);
        next unless defined $entry;
        if ($parent =~ /\Aname:(.*)\z/s) {
            ($parent) = module_file($1, $INC{$1}, @dirs);
        } elsif ($parent =~ /\Apath:(.*)\z/s) {
            $parent = $1 eq $0 ? '' : $entry_of_path{$1};
        }
        next unless defined $parent && $parent ne $entry;
        print $fh "REQ\t$parent\t$entry\n" unless $said{"$parent\t$entry"}++;
    }
    for my $i (0 .. $#DynaLoader::dl_shared_objects) {
        print $fh "XS\t$DynaLoader::dl_modules[$i]\t$DynaLoader::dl_shared_objects[$i]\n";
    }
    # Whether perl reads the script's data section as UTF-8 (`use utf8` in effect there,
    # also through a module that turns it on, as Mojolicious::Lite does).
    if (my ($package) = ($ENV{FERRULE_TRACE_DATA} // '') =~ /\A([\w:]+)\z/) {
        my $data = \*{"${package}::DATA"};
        print $fh "DATAUTF8\t", ((grep { $_ eq 'utf8' } PerlIO::get_layers($data)) ? 1 : 0), "\n"
            if defined fileno $data;
    }
    print $fh "FAILED\t$_\n" for @failed;
    print $fh "OPTIONAL\t$_\n" for @optional_failed;
    print $fh "LEFT\t$_\n" for @left;
    print $fh "PEAK\t", memory_kb('VmHWM'), "\n";
    close $fh or die "ferrule trace: can't write $out: $!\n";
}

CHECK { write_trace() if $^C }
END { write_trace() unless $^C }  # a compile (-c) that fails writes nothing
1;
