# Prints the fenced block of a README that follows the line
# "<!-- tested: NAME -->", for the tests that run the README's examples as
# it shows them:   awk -v name=NAME -f readme_example.awk README.md
$0 == "<!-- tested: " name " -->" { armed = 1; next }
armed && /^```/ { if (inside) exit; inside = 1; next }
inside { print }
