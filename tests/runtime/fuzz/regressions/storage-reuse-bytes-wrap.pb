2y"ConstantFill*	
shape0*	
dtype
*	
value:y"ConstantFill*
shape0€€€€€€€€ *	
dtype
*	
value