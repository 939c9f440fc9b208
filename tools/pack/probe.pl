# Run by the packer with the target perl: where its library is, and (unless
# FERRULE_PROBE_SCAN is 0) which modules a static reading of the given files finds: the
# script first, then in later calls the modules its compile loaded (their run-time loads).
# Two readers run and their findings are joined: Module::ScanDeps, and the packer's own
# scanner (FerrulePackScan.pm beside this file) for what ScanDeps misses. Then the companion
# rules (--rules FILE) of every loaded module add what those modules pick at run time.
# The packer calls it once per round; --state FILE keeps what earlier calls saw.
#
# Arguments: [--state FILE] [--rules FILE] [--encodings LIST] [--option NAME]...
#            [--script PATH] [ENTRY=PATH]...   (ENTRY=PATH: a module the compile loaded)
# Output lines, tab-separated:
#   LIBPERL path
#   SCAN module              a module (or a library file such as Config_heavy.pl) to load
#   FILE entry path          a file to carry under that entry name
#   DISK entry path          the same, for a file the program opens through @INC directories
#   MODDATA module entry path  a file module (an entry) reads beside itself
#   EDGE from entry how      the file `from` (an entry; empty for the script) brought in the
#                            module or file `entry`, found by `how` (static scan, companion rule)
#   NOTE text                what -v tells
#   FAIL text                the command line asks for what cannot be (the pack fails)
use strict;
use warnings;
use Config;
use Cwd ();
use File::Basename ();
use File::Find ();
use File::Spec;
use Storable ();

my (%option, @modules, $script, $state_file, $rules_file);
my $encodings = 'default';
while (@ARGV) {
    my $arg = shift @ARGV;
    if ($arg eq '--state') { $state_file = shift @ARGV }
    elsif ($arg eq '--rules') { $rules_file = shift @ARGV }
    elsif ($arg eq '--encodings') { $encodings = shift @ARGV }
    elsif ($arg eq '--option') { $option{ shift @ARGV } = 1 }
    elsif ($arg eq '--script') { $script = shift @ARGV }
    elsif ($arg =~ /\A([^=]+)=(.+)\z/s) { push @modules, [$1, $2] }
    else { push @modules, [undef, $arg] }
}

my $core = "$Config{archlibexp}/CORE/$Config{libperl}";
my @candidates = ($core, map { "$_/$Config{libperl}" } split ' ', "$Config{libpth} $Config{installarchlib}/CORE");
my ($libperl) = grep { -f $_ } @candidates;
print "LIBPERL\t", ($libperl // ''), "\n";
exit 0 unless ($ENV{FERRULE_PROBE_SCAN} // 1);

my @inc = grep { !ref && -d } @INC;
my @perl_library_dirs = grep { defined && length }
    @Config{qw(privlibexp archlibexp vendorlibexp vendorarchexp sitelibexp sitearchexp)};
my $state = $state_file && -s $state_file ? Storable::retrieve($state_file) : {};
$state->{$_} //= {} for qw(loaded noted fired scanned);
$state->{hits} //= [];          # [file's module, literal, id of the literal form it is for]
$state->{pluggable} //= [];     # [package, [paths]]
$state->{script_dir} //= defined $script ? File::Basename::dirname(Cwd::abs_path($script) // $script) : undef;
$state->{loaded}{ $_->[0] } = $_->[1] for grep { defined $_->[0] } @modules;

my %said;
sub say_line { my $line = join("\t", @_) . "\n"; print $line unless $said{$line}++ }
sub note {
    my ($text) = @_;
    say_line(NOTE => $text) unless $state->{noted}{$text}++;
}
sub module_file { (my $file = "$_[0].pm") =~ s{::}{/}g; return $file }
sub in_inc {
    my ($file) = @_;
    for my $dir (@inc) { return "$dir/$file" if -f "$dir/$file" }
    return;
}
sub valid_module { defined $_[0] && $_[0] =~ /\A[A-Za-z_]\w*(?:::\w+)*\z/ }

# Who brings in what is offered now: [entry of the file ('' the script), how it was found].
our $edge_from;
sub edge { my ($entry) = @_; say_line(EDGE => $edge_from->[0], $entry, $edge_from->[1]) if $edge_from }

# Offers a module to the compile: one that is installed, not yet loaded.
sub offer {
    my ($module, $why) = @_;
    return 0 unless valid_module($module) && in_inc(module_file($module));
    say_line(SCAN => $module);
    edge(module_file($module));
    note("$why: $module") if defined $why && !$state->{loaded}{ module_file($module) };
    return 1;
}

# Modules below a namespace: NS::* its direct children, NS::** all of them.
sub expand {
    my ($pattern) = @_;
    return $pattern unless $pattern =~ /\A(\w+(?:::\w+)*)::(\*\*?)\z/;
    my ($namespace, $deep) = ($1, $2 eq '**');
    (my $subdir = $namespace) =~ s{::}{/}g;
    my %found;
    for my $dir (@inc) {
        my $top = "$dir/$subdir";
        next unless -d $top;
        File::Find::find({ no_chdir => 1, wanted => sub {
            if (-d $_ && $_ ne $top && !$deep) { $File::Find::prune = 1; return }
            return unless /\.pm\z/ && -f $_;
            (my $module = substr($_, length($dir) + 1, -3)) =~ s{/}{::}g;
            $found{$module} = 1 if valid_module($module);
        } }, $top);
    }
    return sort keys %found;
}

# Files under @INC: PATH, or DIR/** everything below DIR. Returns [entry, path] pairs.
sub inc_files {
    my ($pattern) = @_;
    my %found;
    if ($pattern =~ m{\A(.+)/\*\*\z}) {
        my $sub = $1;
        for my $dir (@inc) {
            next unless -d "$dir/$sub";
            File::Find::find({ no_chdir => 1, wanted => sub {
                return unless -f $_;
                my $entry = substr($_, length($dir) + 1);
                $found{$entry} //= $_;
            } }, "$dir/$sub");
        }
    } elsif (my $path = in_inc($pattern)) {
        $found{$pattern} = $path;
    }
    return map { [$_, $found{$_}] } sort keys %found;
}

# ---------------------------------------------------------------------------------------
# The companion rules, read first: their literal forms say which string literals the scan
# keeps.

sub read_rules {
    my ($file) = @_;
    open my $fh, '<', $file or die "ferrule probe: cannot read $file: $!\n";
    my (@rules, $rule);
    while (my $line = <$fh>) {
        next if $line =~ /\A\s*(?:#|\z)/;
        if ($line =~ /\Awhen\s+(\S+)\s*\z/) {
            push @rules, $rule = { module => $1, forms => [] };
        } elsif ($rule && $line =~ /\A\s+([\w-]+)(?:\[([\w-]+)\])?(?:\s+(.*?))?\s*\z/) {
            push @{ $rule->{forms} }, { form => $1, option => $2, args => $3 // '' };
        } else {
            die "ferrule probe: $file line $.: cannot read the rule\n";
        }
    }
    return @rules;
}

my %resolver = (
    timezone => sub {
        my ($name) = @_;
        return unless eval { require DateTime::TimeZone::Catalog; 1 };
        no warnings 'once';
        my %links = %DateTime::TimeZone::Catalog::LINKS;
        if ($name eq 'local') {
            my $zone = eval { require DateTime::TimeZone; DateTime::TimeZone->new(name => 'local')->name };
            return unless defined $zone && $zone =~ m{/};
            $name = $zone;
        }
        $name = $links{$name} // $links{ uc $name } // $name;
        return unless $name =~ m{/};
        (my $subclass = $name) =~ s{/}{::}g;
        $subclass =~ s/-(\d)/_Minus$1/;
        $subclass =~ s/\+/_Plus/;
        $subclass =~ s/-/_/g;
        return "DateTime::TimeZone::$subclass";
    },
    # A namespace a plugin finder walks: the modules directly below it.
    namespace => sub { my ($name) = @_; return grep { $_ ne $name } expand("${name}::*") },
    locale => sub {
        my ($code) = @_;
        return unless $code =~ /\A[a-z]{2,3}(?:[-_][A-Za-z0-9]{2,8}){0,3}\z/;
        (my $module = "DateTime::Locale::$code") =~ s/-/_/g;
        my @found = in_inc(module_file($module)) ? ($module) : ();
        my $data = "auto/share/dist/DateTime-Locale/" . ($code =~ s/_/-/gr) . ".pl";
        push @found, [$data, in_inc($data)] if in_inc($data);
        return @found;
    },
);

my @rules = $rules_file ? read_rules($rules_file) : ();
# A literal form keeps: REGEX's matches, or the RESOLVER's own candidates, and any literal
# after one of its after= words.
my %candidate = (timezone => qr{\A[A-Za-z][\w+\-]*(?:/[\w+\-]+)+\z}, locale => qr/(?!)/,
                 namespace => qr/\A[A-Za-z_]\w*(?:::\w+)+\z/);
# Resolvers that read only the literals of the program's own code (the script and modules
# outside perl's library directories): the installed modules' own namespace names would
# bring in whole families nobody asked for.
my %own_code_only = (namespace => 1);
for my $r (0 .. $#rules) {
    for my $f (0 .. $#{ $rules[$r]{forms} }) {
        my $form = $rules[$r]{forms}[$f];
        next unless $form->{form} eq 'literal';
        my ($how, @rest) = split ' ', $form->{args};
        my %after = map { $_ => 1 } map { /\Aafter=(.*)\z/ ? split(/,/, $1) : () } @rest;
        @rest = grep { !/\Aafter=/ } @rest;
        if ($how =~ m{\A/(.*)/(i?)\z}) {
            @$form{qw(regex template)} = ($2 ? qr/$1/i : qr/$1/, $rest[0] // '');
            $form->{extra} = [];
        } else {
            die "ferrule probe: no literal resolver '$how'\n" unless $resolver{$how};
            @$form{qw(resolver regex extra own_only)} = ($how, $candidate{$how}, \@rest, $own_code_only{$how});
        }
        $form->{after} = \%after;
        $form->{id} = "$r/$f";
    }
}
my @literal_forms = grep { $_->{id} } map { @{ $_->{forms} } } @rules;

# ---------------------------------------------------------------------------------------
# The static scan.

# What earlier packs found in a file, per user, so that a file is read by the scanners once
# while its bytes stay the same: keyed by the MD5 of its bytes (and, for the packer's own
# scanner, of the scanner). One small file per scanned file in $XDG_CACHE_HOME/ferrule/scan
# (or ~/.cache/ferrule/scan), so that a pack reads only the entries of the files it scans
# however many other programs were packed before; the directories must be this user's own
# and writable by nobody else; each entry is written to a new file and renamed, so that
# packs running at once never read half of one. FERRULE_SCAN_CACHE=0 turns it off.
my $cache_dir;
if (($ENV{FERRULE_SCAN_CACHE} // 1) && (defined $ENV{XDG_CACHE_HOME} || defined $ENV{HOME})) {
    my $base = $ENV{XDG_CACHE_HOME} // "$ENV{HOME}/.cache";
    my $dir = "$base/ferrule";
    my $own_private_dir = sub {
        my @dir = lstat $_[0];
        return @dir && -d _ && $dir[4] == $> && !($dir[2] & 022);
    };
    mkdir $base, 0700;
    mkdir $dir, 0700;
    if ($own_private_dir->($dir)) {
        unlink "$dir/scan.cache";    # the single-file cache of earlier versions
        mkdir "$dir/scan", 0700;
        $cache_dir = "$dir/scan" if $own_private_dir->("$dir/scan");
    }
}
my %cache;    # key -> what the scanner found (or undef: not cached)
sub cache_get {
    my ($key) = @_;
    return $cache{$key} if exists $cache{$key};
    return $cache{$key} = undef unless defined $cache_dir;
    my $file = "$cache_dir/$key";
    my @file = lstat $file;
    return $cache{$key} = undef unless @file && -f _ && $file[4] == $>;
    return $cache{$key} = eval { Storable::retrieve($file) };
}
sub cache_put {
    my ($key, $value) = @_;
    $cache{$key} = $value;
    return unless defined $cache_dir;
    my $file = "$cache_dir/$key";
    my $tmp = "$file.$$";
    unlink $tmp;
    rename $tmp, $file or unlink $tmp if eval { Storable::nstore($value, $tmp) };
}
my %md5_of;
sub file_md5 {
    my ($path) = @_;
    return $md5_of{$path} //= do {
        require Digest::MD5;
        my $fh;
        open($fh, '<:raw', $path) ? Digest::MD5->new->addfile($fh)->hexdigest : '';
    };
}
# Module::ScanDeps asks through its cache_cb whether it has read a file before.
my $scandeps_cache = sub {
    my %args = @_;
    my $md5 = file_md5($args{file});
    return 0 unless length $md5;
    my $key = "scandeps-$md5";
    if ($args{action} eq 'read') {
        my $found = cache_get($key);
        return 0 unless ref $found eq 'ARRAY';
        @{ $args{modules} } = @$found;
        return 1;
    }
    cache_put($key, [@{ $args{modules} }]);
    return 1;
};

# Files that are not there (%INC entries such as "(set by Moose)") are passed over, and so
# are data tables: share-directory files and perl's Unicode tables load no modules.
my @files = grep { -f $_->[1] && !(defined $_->[0] && $_->[0] =~ m{\A(?:auto/share/|unicore/)}) }
    ((defined $script ? [undef, $script] : ()), @modules);
my $deps = {};
if (@files && eval { require Module::ScanDeps; 1 }) {
    # Module::ScanDeps dies on files it cannot read: a file at a time after such a failure.
    # Their names are known: passed as keys, ScanDeps need not parse each file for its
    # package name (Module::Metadata, most of what is left once the cache has the scans).
    my @paths = map { $_->[1] } @files;
    my @keys = map { $_->[0] // File::Basename::basename($_->[1]) } @files;
    my @cache = defined $cache_dir ? (cache_cb => $scandeps_cache) : ();
    # ScanDeps still asks Module::Metadata for the package of every .pm file it is given
    # (most of its time once the cache has the scans): answered with the known names.
    my %key_of_path;
    @key_of_path{@paths} = @keys;
    my $path_to_inc_name = \&Module::ScanDeps::path_to_inc_name;
    no warnings 'redefine';
    local *Module::ScanDeps::path_to_inc_name = sub ($$) {
        my ($path) = @_;
        return $path =~ /\.pm\z/ && defined $key_of_path{$path} ? $key_of_path{$path} : $path_to_inc_name->(@_);
    };
    # (scan_deps takes its keys off the array it is given.)
    $deps = eval { Module::ScanDeps::scan_deps(files => [@paths], keys => [@keys], recurse => 0, @cache) };
    if (!$deps) {
        $deps = {};
        for my $i (0 .. $#paths) {
            my $path = $paths[$i];
            my $one = eval { Module::ScanDeps::scan_deps(files => [$path], keys => [$keys[$i]], recurse => 0, @cache) };
            if ($one) { $deps->{$_} //= $one->{$_} for keys %$one }
            else { note("static scan: Module::ScanDeps cannot read $path; skipped") }
        }
    }
    # The scanned files themselves (the script) are not libraries to load.
    my %scanned = map { (Cwd::abs_path($_->[1]) // $_->[1]) => 1 } @files;
    # The files that name each found module: entries, '' for the script.
    my %entry_of_key;
    $entry_of_key{ $keys[$_] } = $files[$_][0] // '' for reverse 0 .. $#files;
    my $edges = sub {
        my ($key) = @_;
        for my $user (@{ $deps->{$key}{used_by} // [] }) {
            say_line(EDGE => $entry_of_key{$user}, $key, 'static scan') if defined $entry_of_key{$user};
        }
    };
    for my $key (sort keys %$deps) {
        # Module::ScanDeps calls required .pl libraries (Config_heavy.pl) data.
        next unless ($deps->{$key}{type} // '') =~ /\A(?:module|data)\z/;
        if ($key =~ /\.pm\z/) {
            (my $module = $key) =~ s{/}{::}g;
            $module =~ s/\.pm\z//;
            next unless $module =~ /\A[\w:]+\z/;
            say_line(SCAN => $module);
            $edges->($key);
        } elsif ($key =~ m{\A[\w/.-]+\.pl\z} && $key ne 'perl5db.pl'
                 && !$scanned{ Cwd::abs_path($deps->{$key}{file} // '') // '' }) {
            say_line(SCAN => $key);    # a library file such as Config_heavy.pl
            $edges->($key);
        }
    }
} elsif (@files) {
    note("Module::ScanDeps is not installed: the packer's own scan only");
}

my $here = File::Basename::dirname(Cwd::abs_path(__FILE__));
require "$here/FerrulePackScan.pm";
my $scanner_md5 = file_md5("$here/FerrulePackScan.pm");

# Names of the encodings of Encode's large CJK tables (Encode::JP, ::KR, ::CN, ::TW), and
# their common aliases.
my $CJK_ENCODING = qr/\A(?:shift[-_ ]?jis|s-?jis|cp932|euc[-_]?(?:jp|kr|cn|tw)|iso-2022-(?:jp|kr)(?:-1)?|7bit-jis|big-?5(?:-hkscs)?|gb-?2312|gbk|cp93[69]|cp949|cp950|hz|ks_c_5601-1987|uhc|johab|MacJapanese|MacKorean|MacChinese(?:Simp|Trad))\z/i;
my %encoding_module;    # encoding name -> module ('' for those in Encode itself)
sub encoding_module {
    my ($name) = @_;
    return $encoding_module{$name} if exists $encoding_module{$name};
    return $encoding_module{$name} = undef unless eval { require Encode; 1 };
    my $encoding = eval { Encode::find_encoding($name) };
    return $encoding_module{$name} = undef unless ref $encoding && $encoding->can('name');
    return $encoding_module{$name} = $Encode::ExtModule{ $encoding->name } // '';
}

my @queue = @files;
while (my $item = shift @queue) {
    my ($entry, $path) = @$item;
    my $label = $entry // File::Basename::basename($path);
    my $source;
    if (!open(my $fh, '<:raw', $path)) {
        note("static scan: cannot read $label ($!); skipped");
        next;
    } else {
        local $/;
        $source = <$fh>;
    }
    if (!defined $source || substr($source, 0, 4096) =~ /\0/) {
        note("static scan: $label is not Perl source; skipped");
        next;
    }
    local $edge_from = [$entry // '', 'static scan'];
    my $md5 = file_md5($path);
    my $key = length $md5 ? "own-$scanner_md5-$md5" : undef;
    my $cached = defined $key ? cache_get($key) : undef;
    $cached = undef unless ref $cached eq 'HASH';
    my $found = $cached // eval { FerrulePackScan::scan_source($source) };
    cache_put($key, $found) if $found && !$cached && defined $key;
    if (!$found) {
        (my $error = $@) =~ s/\s+\z//;
        note("static scan: cannot scan $label ($error); skipped");
        next;
    }
    for my $module (sort keys %{ $found->{modules} }) {
        my $how = $found->{modules}{$module};
        # A plain use is what the compile loads anyway: no note for it.
        offer($module, $how =~ /\A(?:use|no)\z/ ? undef : "static scan: $label loads ($how)");
    }
    for my $file (sort keys %{ $found->{files} }) {
        my $how = $found->{files}{$file};
        if ($file !~ m{\A\.\.?/|\A/} && $file =~ m{\A[\w/.-]+\.pl\z} && in_inc($file)) {
            say_line(SCAN => $file);    # a library in @INC, which perl finds there
            edge($file);
            next;
        }
        my @bases = $file =~ m{\A/} ? ('') : grep { defined } ($state->{script_dir}, Cwd::getcwd());
        my ($disk) = grep { -f $_ } map { $_ eq '' ? $file : File::Spec->catfile($_, $file) } @bases;
        next unless defined $disk;
        $disk = Cwd::abs_path($disk) // $disk;
        next if $state->{scanned}{$disk}++;
        note("static scan: $label reads $file with $how: scanned it too (the file stays on disk)");
        push @queue, [undef, $disk];
    }
    for my $name (sort keys %{ $found->{encodings} }) {
        my $module = encoding_module($name);
        next unless defined $module;
        offer('Encode');
        offer('PerlIO::encoding') if $found->{encodings}{$name} eq 'layer';
        offer($module, "static scan: $label names the encoding $name") if length $module;
    }
    # A literal that names a CJK encoding (app->renderer->encoding('Shift_JIS')) anywhere but
    # in the tables of Encode and of its encoding pragma: its module is large and named nowhere
    # else.
    unless (defined $entry && $entry =~ m{\A(?:Encode(?:/|\.pm\z)|encoding\.pm\z)}) {
        for my $literal (map { $_->[0] } @{ $found->{literals} }) {
            next unless $literal =~ $CJK_ENCODING;
            my $module = encoding_module($literal);
            offer($module, "static scan: $label names the encoding $literal") if defined $module && length $module;
        }
    }
    for my $algorithm (sort keys %{ $found->{digests} }) {
        next unless eval { require Digest; 1 };
        no warnings 'once';
        my $impl = $Digest::MMAP{$algorithm} // do { (my $a = $algorithm) =~ s/\W+//g; "Digest::$a" };
        for my $class (map { ref $_ ? $_->[0] : $_ } ref $impl ? @$impl : $impl) {
            last if offer($class, "static scan: $label names the digest $algorithm");
        }
    }
    push @{ $state->{pluggable} }, @{ $found->{pluggable} };
    # Whose literals these are: the module, or the distribution of a share-directory file.
    my $owner = !defined $entry ? ''
        : $entry =~ m{\Aauto/share/(?:dist|module)/([^/]+)/} ? $1 =~ s/-/::/gr
        : $entry =~ s{/}{::}gr =~ s/\.pm\z//r;
    my $own = !defined $entry || !grep { index($path, "$_/") == 0 } @perl_library_dirs;
    my %hit;
    for my $literal (grep { $_->[0] =~ /\A[^\n\0]{2,120}\z/ } @{ $found->{literals} }) {
        my ($value, $key) = @$literal;
        for my $form (@literal_forms) {
            next if $form->{own_only} && !$own;
            $hit{"$value\0$form->{id}"} //= [$owner, $value, $form->{id}]
                if $value =~ $form->{regex} || $form->{after}{$key};
        }
    }
    push @{ $state->{hits} }, map { $hit{$_} } sort keys %hit;
}

# ---------------------------------------------------------------------------------------
# Companion rules.

sub in_namespace {
    my ($module, $namespace) = @_;
    return $module eq $namespace || index($module, "${namespace}::") == 0;
}

my $encoding_choice = sub {
    my ($defaults) = @_;
    my @modules;
    for my $item (split /,/, $encodings) {
        if ($item eq 'default') { push @modules, @$defaults }
        elsif ($item eq 'none') { }
        elsif ($item eq 'all') {
            require Encode;
            push @modules, grep { length } values %Encode::ExtModule;
        } elsif ($item =~ /\AEncode::\w+(?:::\w+)*\z/) { push @modules, $item }
        else {
            my $module = encoding_module($item);
            push @modules, $module if defined $module && length $module;
        }
    }
    return @modules;
};
for my $item (split /,/, $encodings) {
    next if $item =~ /\A(?:default|none|all)\z/ || ($item =~ /\AEncode::/ && in_inc(module_file($item)));
    print "FAIL\t--encodings: no encoding or Encode module '$item' here\n" unless defined encoding_module($item);
}

for my $rule (@rules) {
    my $trigger = $rule->{module};
    next unless $state->{loaded}{ module_file($trigger) };
    my $why = "companion rule for $trigger";
    local $edge_from = [module_file($trigger), 'companion rule'];
    my $first = !$state->{fired}{$trigger}++;
    for my $form (@{ $rule->{forms} }) {
        next if defined $form->{option} && !$option{ $form->{option} };
        my ($kind, @args) = ($form->{form}, split ' ', $form->{args});
        if ($kind eq 'modules' && $first) {
            my @offered = grep { offer($_) } map { expand($_) } @args;
            note("$why: " . @offered . " modules (" . join(', ', @offered > 6 ? (@offered[0 .. 5], '...') : @offered) . ")") if @offered;
        } elsif ($kind eq 'encodings' && $first) {
            offer($_, "$why (--encodings=$encodings)") for $encoding_choice->(\@args);
        } elsif ($kind =~ /\A(?:files|on-disk)\z/ && $first) {
            my ($count, $bytes) = (0, 0);
            for my $file (map { inc_files($_) } @args) {
                say_line(($kind eq 'files' ? 'FILE' : 'DISK') => @$file);
                edge($file->[0]);
                $count++;
                $bytes += -s $file->[1];
            }
            note("$why: $count files ($bytes bytes)" . ($kind eq 'files' ? '' : ' on disk') . ": @args") if $count;
        } elsif ($kind eq 'module-data' && $first) {
            my ($module, @patterns) = @args;
            next unless $state->{loaded}{ module_file($module) };
            my @found = map { inc_files($_) } @patterns;
            say_line(MODDATA => module_file($module), @$_) for @found;
            say_line(EDGE => module_file($module), $_->[0], 'companion rule') for @found;
            note("$why: $module reads " . @found . " files beside it") if @found;
        } elsif ($kind eq 'literal') {
            my ($regex, $template) = @$form{qw(regex template)};
            my @values = (@{ $form->{extra} }, map { $_->[1] }
                grep { $_->[2] eq $form->{id} && !in_namespace($_->[0], $trigger) } @{ $state->{hits} });
            my %seen;
            for my $value (grep { !$seen{$_}++ } @values) {
                my @found;
                if (defined $template) {
                    next unless my @captures = $value =~ $regex;
                    (my $module = $template) =~ s/\$(\d)/$captures[$1 - 1] \/\/ ''/ge;
                    @found = ($module);
                } else {
                    @found = $resolver{ $form->{resolver} }->($value);
                }
                for my $found (@found) {
                    if (ref $found) {
                        say_line(FILE => @$found);
                        edge($found->[0]);
                        note("$why: \"$value\" -> $found->[0]");
                    } elsif (offer($found)) {
                        note("$why: \"$value\" -> $found");
                    }
                }
            }
        } elsif ($kind eq 'autosplit') {
            for my $entry (sort grep { /\.pm\z/ && !$state->{autosplit}{$_}++ } keys %{ $state->{loaded} }) {
                my $path = $state->{loaded}{$entry};
                next unless substr($path, -length $entry) eq $entry;
                my $auto = 'auto/' . substr($entry, 0, -3);
                my $dir = substr($path, 0, -length $entry) . $auto;
                next unless -f "$dir/autosplit.ix" && opendir(my $dh, $dir);
                my @names = sort grep { /\A[^.].*\.(?:ix|al)\z/ } readdir $dh;
                say_line(FILE => "$auto/$_", "$dir/$_") for @names;
                say_line(EDGE => $entry, "$auto/$_", 'companion rule') for @names;
                note("$why: " . @names . " autosplit files of $entry");
            }
        } elsif ($kind eq 'pluggable') {
            for my $user (@{ $state->{pluggable} }) {
                my ($package, $paths) = @$user;
                my @paths = @$paths ? @$paths : ("${package}::Plugin");
                offer($_, "$why: $package searches " . join(' ', @paths)) for map { expand("${_}::**") } @paths;
            }
        }
    }
}

Storable::nstore($state, $state_file) if $state_file;
