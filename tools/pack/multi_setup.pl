# Several scripts in one executable: the packer puts this code at the end of the set-up code
# of such bundles only (a single script's bundle never compiles it), with their table in
# front of the set-up code:
#   @scripts   [entry, name without .pl, file name, #! line has -w, and when its code
#              reads DATA: the package of the handle, the offset of the data, read as UTF-8]
#              per script
# The launcher runs no script of its own (the bundle has no "*SCRIPTNAME"): this code picks
# the script by the name the executable is called by, or else by its first argument (taken
# off @ARGV), and runs it as the program. Not when the executable runs as perl ($^X) or
# compile-checks code (-c).
our $script;
unless ($Ferrule::as_perl || $^C) {
    my $called = $0;
    $called =~ s{.*/}{}s;
    my $chosen;
    for my $candidate (@scripts) {
        $chosen = $candidate if !$chosen && ($called eq $candidate->[1] || $called eq $candidate->[2]);
    }
    if (!$chosen && @ARGV) {
        for my $candidate (@scripts) {
            $chosen = $candidate if !$chosen && ($ARGV[0] eq $candidate->[1] || $ARGV[0] eq $candidate->[2]);
        }
        shift @ARGV if $chosen;
    }
    unless ($chosen) {
        later('script_usage');
        usage($called);
    }
    run_script(@$chosen);
}

# Runs the script as `do` runs a file, served by the bundle's @INC object (blessed into
# Ferrule::Script for that one request), and makes the difference from a main program
# invisible where programs look: its %INC entry goes before its code compiles; `caller`
# (the script's top level, and the frames of every call it makes) ends at the script, as
# for a main program; an exception that ends it is printed and ends the process with the
# status perl gives (errno, else $? >> 8, else 255), and a compile error is followed by
# perl's last line.
our ($compiled, $running, @data);
sub run_script {
    my ($entry, undef, undef, $warnings, @data_section) = @_;
    $script = $entry;
    @data = @data_section;
    my $text = INC($entry);
    $text =~ s/\A\xEF\xBB\xBF//;
    $text = "package main; BEGIN { delete \$INC{'*script'} } UNITCHECK { Ferrule::Setup::compiled() }\n"
        . "#line 1 \"$entry\"\n" . $text;
    *Ferrule::Script::INC = sub {
        bless $_[0], 'Ferrule::Bundle';
        my $label = 'script';
        my $fd = syscall(319, $label, 1);
        if ($fd >= 0 && open(my $fh, '+<&=', $fd)) {
            if ((syswrite($fh, $text) // -1) == length $text && sysseek($fh, 0, 0)) {
                undef $text;
                return $fh;
            }
        }
        later('no_memfd');
        return text_source($text, $text =~ /^__DATA__\b/m);
    };
    # The frames from the script's top level outwards: the `do` and those of this code.
    my $beyond = 1;
    ++$beyond while defined scalar CORE::caller($beyond - 1);
    install_caller($beyond);
    $^W = 1 if $warnings;
    bless $inc, 'Ferrule::Script';
    local $running = 1;
    do '*script';
    my ($errno, $child) = ($! + 0, $?);
    $running = 0;
    return if !ref $@ && $@ eq '';
    later('script_failure');
    script_failed($errno, $child);
}

# The script compiled. Its data section: perl gives __END__ a DATA handle in the main
# script only, and a handle on the text served (after a line of its own) would read at
# other offsets than perl's; a handle on the script's own text, as for a single script.
sub compiled {
    $compiled = 1;
    return unless @data;
    local $.;
    my ($package, $offset, $utf8) = @data;
    my $text = INC($script);
    my $label = 'DATA';
    my $fd = syscall(319, $label, 1);
    my $handle = \*{$package . '::DATA'};
    unless ($fd >= 0 && open($handle, '+<&=', $fd)
        && (syswrite($handle, $text) // -1) == length $text && seek($handle, $offset, 0)) {
        open($handle, '<', \$text) && seek($handle, $offset, 0)
            or die "Can't open the DATA of $script: $!\n";
    }
    binmode($handle, ':utf8') if $utf8;
}

# caller as a main program's code sees it, while the script runs (its END blocks and
# destructors later run with no frames of the set-up code below them). In package DB, so
# that Carp (which calls an overriding caller from DB) still gets each frame's arguments in
# @DB::args.
sub install_caller {
    my ($beyond) = @_;
    package DB;
    *CORE::GLOBAL::caller = sub (;$) {
        my $level = (@_ ? $_[0] : 0) + 1;
        return if $Ferrule::Setup::running && !defined scalar CORE::caller($level + $beyond);
        my @frame = CORE::caller($level);
        $#frame = 2 if !@_ && @frame;
        return wantarray ? @frame : $frame[0];
    };
}
#section script_usage
BEGIN { ${^WARNING_BITS} = "\0" x 32 }

sub usage {
    my ($called) = @_;
    if (@ARGV) {
        print STDERR "$called: no script named '$ARGV[0]' here\n";
    }
    print STDERR "Usage: $called SCRIPT [ARGUMENTS...], or run a link named SCRIPT to $called\n",
        "Scripts: ", join(' ', map { $$_[1] } @scripts), "\n";
    CORE::exit(2);
}
#section script_failure
BEGIN { ${^WARNING_BITS} = "\0" x 32 }

# An exception ended the script: perl's message (and for a compile error its last line) and
# perl's exit status.
sub script_failed {
    my ($errno, $child) = @_;
    my $message = "$@";
    $message .= "Execution of -e aborted due to compilation errors.\n"
        if !$compiled && $message !~ /(?:compilation aborted at .* line \d+|has too many errors)\.\n\z/;
    {
        local ($\, $,);
        print STDERR $message;
    }
    CORE::exit(($errno & 255) ? $errno : (($child >> 8) & 255) ? ($child >> 8) : 255);
}
