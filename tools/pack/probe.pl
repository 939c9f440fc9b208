# Run by the packer with the target perl: where its library is, and (unless
# FERRULE_PROBE_SCAN is 0) which modules Module::ScanDeps finds by reading the given files
# (the script, then the modules it loads: their run-time requires).
# Output lines, tab-separated: "LIBPERL path", "SCAN module", "NOTE text".
use strict;
use warnings;
use Config;
use Cwd ();

my @files = @ARGV;
my $core = "$Config{archlibexp}/CORE/$Config{libperl}";
my @candidates = ($core, map { "$_/$Config{libperl}" } split ' ', "$Config{libpth} $Config{installarchlib}/CORE");
my ($libperl) = grep { -f $_ } @candidates;
print "LIBPERL\t", ($libperl // ''), "\n";

if (@files && ($ENV{FERRULE_PROBE_SCAN} // 1)) {
    if (eval { require Module::ScanDeps; 1 }) {
        my $deps = Module::ScanDeps::scan_deps(files => \@files, recurse => 0);
        # The scanned files themselves (the script) are not libraries to load.
        my %scanned = map { (Cwd::abs_path($_) // $_) => 1 } @files;
        for my $key (sort keys %$deps) {
            # Module::ScanDeps calls required .pl libraries (Config_heavy.pl) data.
            next unless ($deps->{$key}{type} // '') =~ /\A(?:module|data)\z/;
            if ($key =~ /\.pm\z/) {
                (my $module = $key) =~ s{/}{::}g;
                $module =~ s/\.pm\z//;
                print "SCAN\t$module\n" if $module =~ /\A[\w:]+\z/;
            } elsif ($key =~ m{\A[\w/.-]+\.pl\z} && $key ne 'perl5db.pl'
                     && !$scanned{ Cwd::abs_path($deps->{$key}{file} // '') // '' }) {
                print "SCAN\t$key\n";    # a library file such as Config_heavy.pl
            }
        }
    } else {
        print "NOTE\tModule::ScanDeps is not installed: no static scan\n";
    }
}
