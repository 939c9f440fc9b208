package Hello::Greeting;
# A module of the example program's own, so that packing it has something to find.
use strict;
use warnings;
use Exporter 'import';
our @EXPORT_OK = qw(greeting);

sub greeting {
    my ($name) = @_;
    return "Hello from $name, a Perl program in one file.";
}

1;
