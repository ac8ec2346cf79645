
n$y"ConstantFill*
shape0€€€€€€€€@