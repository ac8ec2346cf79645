
n"y"ConstantFill*
shape0À„=0À„=