# FERRULE_DEBUG's part of the set-up code (tools/pack/setup.pl). The launcher carries it and
# hands it to perl as one more -e text after the set-up code, only when FERRULE_DEBUG is on,
# so that no other start reads or compiles a byte of it. It wraps the @INC hook and the
# loading of shared objects and says on standard error what each serves and loads. A bundle
# whose set-up code lacks those routines (another version's, a test's own) gets no lines.
BEGIN {
    package Ferrule::Setup;
    BEGIN { ${^WARNING_BITS} = "\0" x 32 }
    sub debug_line {
        my $errno = $! + 0;
        print STDERR 'ferrule: ', @_, "\n";
        $! = $errno;
    }
    if (defined &later && defined &xs_table && defined &Ferrule::Bundle::INC) {
        later('xs');
        later('xs_more');
        my $written;
        # Replacing a routine warns under -W whatever the pragmas say.
        local $SIG{__WARN__} = sub { };
        my $serve = \&Ferrule::Bundle::INC;
        *Ferrule::Bundle::INC = sub {
            debug_line("module $_[1] from the bundle") if defined Ferrule::_length($_[1]);
            goto &$serve;
        };
        my $load_again = \&load_again;
        *load_again = sub { $written = 1; goto &$load_again };
        my $load = \&load;
        *load = sub {
            $written = 0;
            my ($libref, $path) = &$load;
            if (!$libref) {
                debug_line("shared object $_[0] did not load: " . (DynaLoader::dl_error() // ''));
            } elsif ($path =~ m{\A/proc/self/fd/}) {
                debug_line("shared object $_[0] loaded from memory");
            } else {
                debug_line("shared object $_[0] loaded from $path",
                    $written ? ' (written now)' : ' (cached copy)');
            }
            return ($libref, $path);
        };
    }
}
