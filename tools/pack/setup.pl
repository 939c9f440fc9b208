# Set-up code of a program packed by `ferrule pack`. The launcher evaluates it while the
# interpreter starts, before the script is compiled, so it must load no module itself, and
# it must make no sound: no warning under -w or -W, no change to $@, $_ or the signal
# handlers of the program. The packer leaves out the lines from "#if NAME" to "#endif"
# (blank lines in their place) when the bundle has no NAME (script_data, pod_usage,
# tree_in_inc, native_inc, and perl_inc, which all but --native-inc have), and the comment
# lines, and puts those of the bundle's settings that are set
# in front of the code, as lexicals:
#   $system_inc    true: the machine's @INC stays after the bundle
#   @script_data   (package, script entry, offset, read as UTF-8) of the script's data
#                  section
# and as variables of this package:
#   %with_data     bundled files that have a __DATA__ section
#   %in_tree       modules that find files beside them: they run from the written tree
#   %Ferrule::Setup::excluded  modules left out with -X: entry -> the -X pattern (only
#                  with -X)
# What most programs never use follows __END__ in sections ("#section NAME"), each compiled
# on first use by later(NAME); the packer puts the directories perl puts in @INC by itself
# into the as_perl section's @builtin_inc.
package Ferrule::Setup;
# (The code here is written to warn of nothing even under -W, which no pragma could silence;
# the sections below also switch warnings off, as they run later, in the program's scope.)

# @INC holds one object, the bundle. Perl asks it for every file that require and do look
# for (its INC method, serve in section inc); the file comes from the bundle under its
# relative name, which is what %INC, __FILE__, caller, warn and die show. The text is handed
# over as a file handle on an in-memory file (memfd_create, system call 319 on x86-64,
# MFD_CLOEXEC), which perl reads in blocks like a file on disk and which gives a __DATA__
# section its DATA handle. Code that walks the @INC directories (plugin finders,
# File::ShareDir, Unicode::UCD) turns the object into a string: the bundle's module tree,
# written to disk once on first use.
#
# XS modules: the bundle's "*DLMAP" hands xs_table() a line per shared object: the module,
# the object's entry and digest, its .bs entry (or nothing) and the entry and digest of each
# library it needs, separated by tabs. The module's bootstrap routine (boot) then loads the
# object from the bundle, which is what both XSLoader::load and DynaLoader's `bootstrap
# Module` call first. Bundles of earlier versions call xs() for each shared object.
#
# Files added with `ferrule pack -a`, entries of the name the program reads them by:
# Ferrule::read_file gives their contents, Ferrule::extract_file a real path in the
# per-process temporary directory for code that needs one.
#
# All these compile on first use: the runtime's prepare installs for each line NAME TARGET
# SECTION... a routine NAME that compiles the SECTIONs (later) when first called, then
# becomes TARGET. (Compiling Perl costs a start about 30,000 instructions a line; the routines
# prepare installs cost next to nothing.) It also installs tree_path, which a %INC value
# read for the first time (by perl, for the name of the file it compiles) calls, and which
# gives otherwise the module tree's path (tree_directory); the overloading of the @INC
# object and of %INC values: as a string, tree_path's answer, and true without writing the
# tree; for the @INC object also eq and ne, which need no tree to tell it from a string
# without a "/" ('.'), and tree_eq and tree_ne (section compare) for the rest; $^X, which
# runs this executable as perl, with the bundle's modules (see the launcher); and
# missing_file, the INC method's answer for a file the bundle lacks, which compiles the
# section missing only for a module whose absence ends the program.
# (One text, a line per routine: NAME TARGET SECTION..., costs less to compile than a list.)
# Then prepare makes the array its second argument ($inc) the @INC object: @INC holds it
# alone, or in front of perl's own directories with $system_inc; run as perl
# ($Ferrule::as_perl), it leaves @INC to run_as_perl (section as_perl).
my $inc = [];
prepare('
#if perl_inc
Ferrule::Bundle::INC serve inc
#endif
#if native_inc
inc_in_perl serve inc
#endif
xs_table read_xs_table xs
xs register_xs xs xs_more
boot boot_module xs
Ferrule::read_file read_file files
Ferrule::extract_file extract_file extract
#if pod_usage
pod_usage_text wrap_pod_usage_source pod_usage
#endif
', $inc, $system_inc);
#if native_inc
# With `ferrule pack --native-inc` the runtime's hook (Ferrule::_native_inc installs it as
# Ferrule::Bundle::INC) reads the file, sets %INC and returns the handle on an in-memory
# file itself. A file the bundle lacks goes to missing_file (the runtime's, as from serve);
# a module of %in_tree, Pod/Usage.pm and a system without in-memory files go to
# inc_in_perl, which is serve.
Ferrule::_native_inc(\%in_tree);
#endif
#if tree_in_inc
# Code that passes over objects in @INC (File::ShareDir, Module::Find) finds the bundle's
# share directories and modules in the tree, which then also stands in @INC as a plain
# directory (spelt "TREE/.", so that lib.pm, which drops entries that read the same as an
# earlier one, keeps it beside the object).
push @INC, tree_path() . '/.';
#endif

Ferrule::_dlmap();

# The script's own data section: the launcher hands perl the script as program text, which
# gives it no DATA handle of its own (and perl resets DATA when that text ends in __END__,
# hence INIT, after the compile). An in-memory file, as for modules.
#if script_data
INIT {
    if (@script_data && !$Ferrule::as_perl) {
        local $.;    # a seek makes DATA the last-read handle, which die messages would name
        my ($package, $script, $offset, $utf8) = @script_data;
        # The whole text, standing just after the __DATA__ line, as perl leaves it.
        my $text = INC($script);
        my $label = 'DATA';
        my $fd = syscall(319, $label, 1);
        my $handle = \*{$package . '::DATA'};
        unless ($fd >= 0 && open($handle, '+<&=', $fd)
            && (syswrite($handle, $text) // -1) == length $text && seek($handle, $offset, 0)) {
            open($handle, '<', \$text) && seek($handle, $offset, 0)
                or die "Can't open the DATA of $script: $!\n";
        }
        binmode($handle, ':utf8') if $utf8;    # as perl gives it under `use utf8`
    }
}
#endif
1;
__END__
#section common
BEGIN { ${^WARNING_BITS} = "\0" x 32 }

# The per-user temporary directory (per process with "*CLEAN"), asked for once: a failure
# is reported by the launcher, and once is enough.
my ($temp_root, $temp_root_asked);
sub temp_root {
    local ($@, $SIG{__DIE__});
    $temp_root = eval { Ferrule::get_temp_dir(Ferrule::_clean() ? 1 : 0) } unless $temp_root_asked++;
    return $temp_root;
}

sub owned_by_us {
    my @st = lstat $_[0];
    return @st && $st[4] == $> && !($st[2] & 022);
}
#section inc
BEGIN { ${^WARNING_BITS} = "\0" x 32 }

# The bundle's INC method (see the top): %in_tree and %with_data are the packer's settings.
sub serve {
    my $text = INC($_[1]);
    goto &missing_file unless defined $text;
    my $file = $in_tree{$_[1]} ? tree_path() . '/' . $_[1] : $_[1];
    # %INC gets a value that reads as the module's file in the module tree: code that opens
    # its own source or looks beside it through %INC finds a file there. Perl itself reads
    # the value once, as soon as this returns, for the name of the file it compiles: that
    # first reading gives the module's name and writes no tree.
    $INC{$_[1]} = $in_tree{$_[1]} ? $file : bless \(my $name = $_[1]), 'Ferrule::FreshModule';
    $text = "#line 1 \"$file\"\n" . $text;
#if pod_usage
    $text = pod_usage_text($text) if $_[1] eq 'Pod/Usage.pm';
#endif
    my $label = 'module';    # syscall wants a string it could write to
    my $fd = syscall(319, $label, 1);
    if ($fd >= 0 && open(my $fh, '+<&=', $fd)) {
        return $fh if (syswrite($fh, $text) // -1) == length $text && sysseek($fh, 0, 0);
    }
    later('no_memfd');
    return text_source($text, $with_data{$_[1]});
}
#section xs
BEGIN { ${^WARNING_BITS} = "\0" x 32 }

# The table of the bundle's shared objects: a stand-in bootstrap routine for each module.
sub read_xs_table {
    for my $line (split /\n/, $_[0]) {
        my $module = substr($line, 0, index($line, "\t"));
        $xs{$module} = $line;
        *{$module . '::bootstrap'} = \&boot unless defined &{$module . '::bootstrap'};
    }
}

# The path every XS module takes at its boot; what few take is in xs_more.
later('common');

# Perl's own bootstrap of an XS module, with the shared object taken from the bundle. The
# routine the object installs replaces the stand-in without a "redefined" warning.
my %booted;
sub boot_module {
    my $module = $_[0];
    if (my $xsub = $booted{$module}) { goto &$xsub }
    my $spec = $xs{$module}
        or die "Can't locate loadable object for module $module in the bundle\n";
    my (undef, $so, $digest, $bs, @libraries) = ref $spec ? (undef, @$spec) : split /\t/, $spec, -1;
    DynaLoader::boot_DynaLoader('DynaLoader')
        if defined &DynaLoader::boot_DynaLoader && !defined &DynaLoader::dl_error;
    if ($bs ne '' || @libraries) {
        later('xs_more');
        prepare_boot($module, $bs, @libraries);
    }
    my $flags = $module->can('dl_load_flags') ? $module->dl_load_flags : 0;
    my ($libref, $path) = load($so, $digest, $flags);
    die "Can't load '$so' for module $module: " . DynaLoader::dl_error() . "\n" unless $libref;
    push @DynaLoader::dl_librefs, $libref;
    (my $bootname = "boot_$module") =~ s/\W/_/g;
    my $symbol = DynaLoader::dl_find_symbol($libref, $bootname)
        or die "Can't find '$bootname' symbol in $path\n";
    push @DynaLoader::dl_modules, $module;
    push @DynaLoader::dl_shared_objects, $path;
    Ferrule::dl_reg($libref);
    delete ${"${module}::"}{bootstrap};
    my $xsub = DynaLoader::dl_install_xsub("${module}::bootstrap", $symbol, $path);
    $booted{$module} = $xsub;
    goto &$xsub;
}

# Loads a bundled shared object from its copy on disk: written once into a directory named by
# its digest, under the per-user temporary directory (the per-process one with "*CLEAN").
# Directory and file must belong to this user and be writable by nobody else, and the copy
# must have the entry's size (not cut short on disk). Returns the library handle and the
# path. Anything else (a first start, a damaged copy, no usable directory) goes to
# load_again.
sub load {
    my ($entry, $digest, $flags) = @_;
    my $root = temp_root();
    if (defined $root) {
        (my $path = $entry) =~ s{.*/}{$root$digest/};
        if (owned_by_us($path) && -f _ && -s _ == Ferrule::_length($entry) && owned_by_us("$root$digest") && -d _) {
            my $libref = DynaLoader::dl_load_file($path, $flags);
            return ($libref, $path) if $libref;
        }
    }
    later('xs_more');
    goto &load_again;
}
#section xs_more
BEGIN { ${^WARNING_BITS} = "\0" x 32 }
our @memfd_handles;    # in-memory files stay open as long as their libraries are loaded

# Bundles of earlier versions call xs() with each object's fields.
sub register_xs {
    my ($module, @spec) = @_;
    $xs{$module} = \@spec;
    *{$module . '::bootstrap'} = \&boot unless defined &{$module . '::bootstrap'};
}

# The object's .bs file, and the libraries it needs loaded first.
sub prepare_boot {
    my ($module, $bs, @libraries) = @_;
    if ($bs ne '') {
        my $code = INC($bs);
        if (defined $code && length $code) {
            local ($@, $SIG{__DIE__});
            eval "package DynaLoader;\n#line 1 \"$bs\"\n$code";
            warn "$bs: $@" if $@;
        }
    }
    # Entry and digest of each library: pairs, or (from xs()) a list per library.
    my @needed = map { ref $_ ? @$_ : $_ } @libraries;
    while (my ($entry, $lib_digest) = splice @needed, 0, 2) {
        my ($libref) = load($entry, $lib_digest, 0x01);
        die "Can't load '$entry' for module $module: " . DynaLoader::dl_error() . "\n" unless $libref;
    }
}

# A copy that is missing is written; one that does not load (damaged on disk) is written
# again once; when that fails too, or the directory is mounted noexec, the object is loaded
# from memory.
sub load_again {
    my ($entry, $digest, $flags) = @_;
    my $path = place($entry, $digest);
    my $libref = defined $path ? DynaLoader::dl_load_file($path, $flags) : undef;
    return ($libref, $path) if $libref;
    if (defined $path && !Ferrule::_noexec($path)) {
        $path = place($entry, $digest, 1);
        $libref = defined $path ? DynaLoader::dl_load_file($path, $flags) : undef;
        return ($libref, $path) if $libref;
    }
    $path = in_memory($entry);
    return (defined $path ? DynaLoader::dl_load_file($path, $flags) : undef, $path);
}

# Writes a bundled file once into a directory named by its digest, under the per-user
# temporary directory (the per-process one with "*CLEAN"). Directory and file must belong to
# this user and be writable by nobody else; the file is written under a temporary name and
# renamed, so that a concurrent start never sees half a file. A copy of another size than
# the entry's (cut short on disk) is written again, and so is any copy when $again is true.
sub place {
    my ($entry, $digest, $again) = @_;
    my $root = temp_root();
    return undef unless defined $root;
    my $dir = "$root$digest";
    (my $path = $entry) =~ s{.*/}{$dir/};
    if (!lstat $dir) {
        mkdir $dir, 0755 and chmod 0755, $dir;
    }
    return undef unless owned_by_us($dir) && -d _;
    return $path if !$again && owned_by_us($path) && -f _ && -s _ == Ferrule::_length($entry);
    my $text = INC($entry);
    return undef unless defined $text;
    my $tmp = "$path.$$.tmp";
    unlink $tmp;    # left by a crashed process with the same id; the directory is ours
    # O_WRONLY|O_CREAT|O_EXCL: never write through a file or link that is already there
    sysopen(my $fh, $tmp, 1 | 64 | 128, 0755) or return undef;
    my $ok = print $fh $text;
    $ok = close($fh) && $ok;
    return $path if $ok && rename($tmp, $path);
    unlink $tmp;
    return undef;
}

# memfd_create (system call 319 on x86-64, flag MFD_CLOEXEC): a file that exists only in
# memory, for temporary directories that are missing, read-only or mounted noexec.
sub in_memory {
    my ($entry) = @_;
    my $text = INC($entry);
    return undef unless defined $text;
    (my $name = $entry) =~ s{.*/}{};
    my $fd = syscall(319, $name, 1);
    return undef if $fd < 0;
    open(my $fh, '>&=', $fd) or return undef;
    my $old = select $fh; $| = 1; select $old;
    print $fh $text or return undef;
    push @memfd_handles, $fh;
    return "/proc/self/fd/$fd";
}
#section missing
BEGIN { ${^WARNING_BITS} = "\0" x 32 }

# A module the bundle lacks whose absence ends the program (no eval waits for the failure, as
# the runtime's missing_file, which calls this, found): one line at exit on how to pack it.
my $hinted;
sub missing_module {
    unless (defined $hinted) {
        $hinted = $_[1];
        local ($@, $SIG{__DIE__});
        eval 'END { Ferrule::Setup::hint($hinted) if $? }';
    }
    $! = 2;    # ENOENT
    return;
}

sub hint {
    (my $module = $_[0]) =~ s{/}{::}g;
    $module =~ s/\.pm\z//;
    our %excluded;
    return print STDERR "This executable was packed with -X $excluded{$_[0]}, which leaves $module out.\n"
        if $excluded{$_[0]};
    print STDERR "This executable was packed without $module: pack it again with -M $module",
        " (or with -x, which runs the program once to see what it loads).\n";
}
#section tree
BEGIN { ${^WARNING_BITS} = "\0" x 32 }

later('common');

# The module tree: every module and data file of the bundle under its relative name, written
# once into a directory named by its digest (per process with "*CLEAN"). Its path, written
# or not, so that a failure reads as a directory that holds nothing.
# A failed require stringifies @INC for its message and then exits with $!: writing the
# tree must not change it.
my ($tree, $tree_digest, @tree_entries);
sub tree_directory {
    unless (defined $tree) {
        my $errno = $! + 0;
        ($tree_digest, @tree_entries) = split /\0/, INC('*TREE') // '';
        $tree = write_tree($tree_digest, @tree_entries);
        unless (defined $tree) {
            my $root = temp_root();
            $tree = defined $root ? "$root$tree_digest" : "/nonexistent/ferrule-bundle";
        }
        $! = $errno;
    }
    return $tree unless ref $_[0] eq 'Ferrule::Module';
    # A module's %INC value: its copy in the tree, or its name when the tree lacks it (a
    # module of a shared bundle).
    my $path = $tree . '/' . ${ $_[0] };
    my $errno = $! + 0;
    my $found = -f $path;
    $! = $errno;
    return $found ? $path : ${ $_[0] };
}

# Writes bundled files once, under their relative names, into a directory named by their
# digest; returns the directory, or nothing.
sub write_tree {
    my ($digest, @entries) = @_;
    my $root = temp_root();
    return unless defined $root;
    my $dir = "$root$digest";
    unless (owned_by_us($dir) && -d _ && -f "$dir/.complete") {
        # Built beside its final place and renamed, so that no start sees half of it.
        my $tmp = "$dir.$$.tmp";
        remove_copy($tmp, @entries) if lstat $tmp;    # left by a crashed process of this id
        mkdir $tmp, 0700 or return;
        my %made;
        for my $entry (@entries) {
            my $path = $tmp;
            my @parts = split m{/}, $entry;
            my $file = pop @parts;
            for my $part (@parts) {
                $path .= "/$part";
                $made{$path}++ or -d $path or mkdir $path, 0755 or return;
            }
            my $text = INC($entry);
            sysopen(my $fh, "$path/$file", 1 | 64 | 128, 0644) or return;
            my $ok = print $fh $text;
            close $fh or return;
            return unless $ok;
        }
        open my $done, '>', "$tmp/.complete" or return;
        close $done;
        chmod 0755, $tmp;
        # Another start may have put its copy there first: then ours goes.
        remove_copy($tmp, @entries) unless rename $tmp, $dir;
        return unless owned_by_us($dir) && -d _ && -f "$dir/.complete";
    }
    return $dir;
}

sub remove_copy {
    my ($tmp, @entries) = @_;
    my %dirs;
    for my $entry (@entries) {
        unlink "$tmp/$entry";
        my @parts = split m{/}, $entry;
        pop @parts;
        $dirs{ join '/', @parts[0 .. $_] } = 1 for 0 .. $#parts;
    }
    unlink "$tmp/.complete";
    rmdir "$tmp/$_" for sort { length $b <=> length $a } keys %dirs;
    rmdir $tmp;
}
#section compare
BEGIN { ${^WARNING_BITS} = "\0" x 32 }

# The @INC object's eq and ne with a string that may be the module tree's path (the runtime
# answers the others without the tree): the strings compared.
sub tree_eq { tree_path() eq $_[1] }
sub tree_ne { tree_path() ne $_[1] }
#section pod_usage
BEGIN { ${^WARNING_BITS} = "\0" x 32 }

# The source of Pod::Usage, which wraps pod2usage once it is compiled.
sub wrap_pod_usage_source {
    my ($text) = @_;
    my $wrap = "Ferrule::Setup::later('pod_usage'); Ferrule::Setup::wrap_pod2usage();\n";
    $text =~ s/^(?=__END__$)/$wrap/m or $text .= "\n;$wrap";
    return $text;
}

# pod2usage with no input given reads the POD of a copy of the script; given a bundled
# module's name, that of the module.
sub wrap_pod2usage {
    my $original = \&Pod::Usage::pod2usage;
    local $^W = 0;
    *Pod::Usage::pod2usage = sub {
        my %opts = @_ != 1 ? @_
            : ref $_[0] eq 'HASH' ? %{ $_[0] }
            : $_[0] =~ /^\d+$/ ? (-exitval => $_[0])
            : (-message => $_[0]);
        my ($input) = grep { /^-*input$/i } keys %opts;
        if (!defined $input) {
            $opts{-input} = script_copy();
        } elsif (!ref $opts{$input} && $opts{$input} !~ m{\A/} && !-e $opts{$input}
                 && defined INC($opts{$input})) {
            # A module's own file by the name __FILE__ gives it: its copy in the module tree.
            $opts{$input} = tree_path() . '/' . $opts{$input};
        }
        @_ = (\%opts);
        goto &$original;
    };
}

my $script_copy;
sub script_copy {
    return $script_copy if defined $script_copy;
    my $name = INC('*SCRIPTNAME');
    (my $base = $name) =~ s{.*/}{};
    my $dir = Ferrule::get_temp_dir(1) . "script";
    mkdir $dir, 0700 unless -d $dir;
    open my $fh, '>', "$dir/$base" or die "Can't write $dir/$base: $!\n";
    binmode $fh;
    print $fh INC($name);
    close $fh or die "Can't write $dir/$base: $!\n";
    return $script_copy = "$dir/$base";
}
#section files
BEGIN { ${^WARNING_BITS} = "\0" x 32 }

sub read_file { INC($_[0]) // die "No bundled file '" . $_[0] . "'\n" }
#section extract
BEGIN { ${^WARNING_BITS} = "\0" x 32 }

sub extract_file {
    my ($name) = @_;
    my $text = Ferrule::read_file($name);
    my $path = Ferrule::get_temp_dir(1) . "data";
    for my $part (split m{/}, $name) {
        mkdir $path, 0700 unless -d $path;
        $path .= "/$part";
    }
    return $path if -f $path && -s _ == length $text;
    open my $fh, '>', $path or die "Can't write $path: $!\n";
    binmode $fh;
    print $fh $text;
    close $fh or die "Can't write $path: $!\n";
    return $path;
}
#section as_perl
BEGIN { ${^WARNING_BITS} = "\0" x 32 }

# Run as perl ($^X): the -I and PERL5LIB directories stay in front of the bundle, as perl
# has them; the directories perl adds by itself go (after it with --system-inc).
my @builtin_inc = ();
sub run_as_perl {
    my ($inc, $system_inc) = @_;
    my %builtin = map { $_ => 1 } @builtin_inc;
    @INC = ((grep { !$builtin{$_} } @INC), $inc, $system_inc ? @builtin_inc : ());
}
#section no_memfd
BEGIN { ${^WARNING_BITS} = "\0" x 32 }

# No in-memory files on this system: the text as a string, or for a file with a __DATA__
# section a handle on it.
sub text_source {
    my ($text, $with_data) = @_;
    return \$text unless $with_data;
    open my $fh, '<', \$text or die "Can't read a module from the bundle: $!\n";
    return $fh;
}
#section end
