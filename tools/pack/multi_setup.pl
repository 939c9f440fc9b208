# Several scripts in one executable: the packer puts this code at the end of the set-up code
# of such bundles only (a single script's bundle never compiles it), with their table in
# front of the set-up code:
#   @scripts   [entry, name without .pl, file name, #! line has -w, start of its __END__
#              line when its code reads DATA (or -1)] per script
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
our ($compiled, $running);
sub run_script {
    my ($entry, undef, undef, $warnings, $end_at) = @_;
    $script = $entry;
    my $text = INC($entry);
    substr($text, $end_at, 7) = 'package main;__DATA__' if $end_at >= 0;
    $text =~ s/\A\xEF\xBB\xBF//;
    $text = "package main; BEGIN { delete \$INC{'*script'} } UNITCHECK { \$Ferrule::Setup::compiled = 1 }\n"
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
        return text_source($text, $end_at >= 0 || $text =~ /^__DATA__\b/m);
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
